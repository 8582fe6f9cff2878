// Species list and species settings.

#include "core/config/config_species.hpp"
#include "core/platform/background.hpp"

#include <utf8proc.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"

namespace config {

namespace {

// Four spaces, accents as written: the files stay readable by the office.
void write_species_json(const fs::path& path, const Json& data) {
    files::write_atomic_or_throw(path, json_utils::dumps_indented(data, 4));
}

auto log() { return logging_config::get_logger("config"); }

// UTF-8 with each undecodable byte replaced by U+FFFD.
std::string decode_replacing(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.data() + i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
    }
    return out;
}

// The parsed species file; nothing for empty text or text that is not JSON.
std::optional<Json> parse_species_text(const std::string& raw) {
    std::string t = text::trim(decode_replacing(raw));
    if (t.empty()) return std::nullopt;
    return json_utils::parse(t);
}

// The name of one stored element: an object's "nome", a string itself, else nothing.
std::optional<std::string> element_name(const Json& item) {
    if (item.is_string()) return item.get<std::string>();
    if (item.is_object()) {
        auto it = item.find("nome");
        if (it != item.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

bool is_builtin(const std::string& upper_name) {
    return upper_name == "BOVINO" || upper_name == "SUINO" || upper_name == "SUÍNO";
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
    const std::string key = text::upper(name);
    for (const auto& s : list)
        if (text::upper(s) == key) return true;
    return false;
}

// The file the species are read from. The desktop keeps one file in the program
// folder; the hosted server only the company's own copy: a company without it,
// or a request without a company, gets the two built-in species.
std::optional<fs::path> species_read_path(const CompanyArg& company_id) {
    if (is_server_mode()) {
        auto cid = _resolve_company_id(company_id);
        if (!cid || text::trim(*cid).empty()) return std::nullopt;
        return get_company_species_config_path(*cid);
    }
    fs::path own = get_company_species_config_path(company_id);
    std::error_code ec;
    if (fs::exists(own, ec)) return own;
    return globals().SPECIES_CONFIG_FILE;
}

// The file the species manager writes: the desktop's species file; on the hosted
// server the company's own file, never a file shared by every company.
std::optional<fs::path> species_write_path(const CompanyArg& company_id) {
    if (is_server_mode()) {
        auto cid = _resolve_company_id(company_id);
        if (!cid || text::trim(*cid).empty()) return std::nullopt;
        return get_company_species_config_path(*cid);
    }
    return globals().SPECIES_CONFIG_FILE;
}

// Adding and removing are read-modify-write of the whole file: one at a time, so
// two changes (the species manager and a web request) never undo each other.
std::mutex& change_mutex() {
    static std::mutex m;
    return m;
}

// The desktop pushes its species file to the hosted server; the server has nobody to push to.
void push_after_change() {
    if (!is_server_mode()) _enviar_especies_em_segundo_plano();
}

// ---- the push worker ----

struct PushState {
    std::mutex m;
    std::condition_variable idle;
    bool running = false;
    bool pending = false;
    std::function<OpResult()> envio;  // a test's push
    std::function<OpResult()> push;   // the cloud link's, set as it starts
};

// Never destroyed: a push still running when the program exits must not find it gone.
PushState& push_state() {
    static PushState* s = new PushState;
    return *s;
}

void run_pushes() {
    PushState& s = push_state();
    for (;;) {
        std::function<OpResult()> envio;
        {
            std::lock_guard lock(s.m);
            envio = s.envio ? s.envio : s.push;
        }
        try {
            OpResult r = envio ? envio() : OpResult::success();
            if (!r.ok) logging_config::log_ignored("envio de espécies: " + r.message);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        } catch (...) {
            logging_config::log_ignored("envio de espécies: erro desconhecido");
        }
        std::lock_guard lock(s.m);
        if (s.pending) {
            s.pending = false;
            continue;
        }
        s.running = false;
        s.idle.notify_all();
        return;
    }
}

}  // namespace

std::string _reparar_texto_latin1(const std::string& name) {
    if (!text::contains(name, "Ã")) return name;
    std::string bytes;
    for (char32_t cp : text::to_u32(name)) {
        if (cp > 0xFF) return name;  // not a Latin-1 reading of bytes
        bytes.push_back(static_cast<char>(cp));
    }
    return text::is_valid_utf8(bytes) ? bytes : name;
}

std::vector<std::string> load_species(const CompanyArg& company_id) {
    std::vector<std::string> out = {ESPECIE_BOVINO, ESPECIE_SUINO};
    try {
        auto path = species_read_path(company_id);
        std::error_code ec;
        if (!path || !fs::exists(*path, ec)) return out;
        auto raw = json_utils::read_text(*path);
        if (!raw) throw std::runtime_error("não foi possível ler " + path->string());
        if (text::trim(decode_replacing(*raw)).empty()) return out;
        auto data = parse_species_text(*raw);
        if (!data) throw std::runtime_error("JSON inválido em " + path->string());
        if (!data->is_array()) return out;
        for (const auto& item : *data) {
            auto name = element_name(item);
            if (!name) continue;
            std::string nome = _reparar_texto_latin1(text::trim(*name));
            if (nome.empty() || listed(out, nome)) continue;
            out.push_back(std::move(nome));
        }
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler espécies customizadas: {}", e.what());
    }
    return out;
}

bool save_new_species(const std::string& species_name, const CompanyArg& company_id) {
    const std::string nome = text::trim(species_name);
    if (nome.empty()) return false;
    std::lock_guard lock(change_mutex());
    try {
        if (listed(load_species(company_id), nome)) return true;
        auto path = species_write_path(company_id);
        if (!path) throw std::runtime_error("empresa não identificada");
        Json data = Json::array();
        std::error_code ec;
        if (fs::exists(*path, ec)) {
            auto raw = json_utils::read_text(*path);
            if (!raw) throw std::runtime_error("não foi possível ler " + path->string());
            if (auto parsed = parse_species_text(*raw); parsed && parsed->is_array()) data = std::move(*parsed);
        }
        data.push_back(Json{{"nome", nome}});
        write_species_json(*path, data);
        push_after_change();
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar espécie: {}", e.what());
        return false;
    }
}

bool remove_species(const std::string& species_name, const CompanyArg& company_id) {
    const std::string nome = text::trim(species_name);
    const std::string key = text::upper(nome);
    if (nome.empty() || is_builtin(key)) return false;
    std::lock_guard lock(change_mutex());
    try {
        auto path = species_write_path(company_id);
        std::error_code ec;
        if (!path || !fs::exists(*path, ec)) return false;
        auto raw = json_utils::read_text(*path);
        if (!raw) throw std::runtime_error("não foi possível ler " + path->string());
        auto data = parse_species_text(*raw);
        if (!data) throw std::runtime_error("JSON inválido em " + path->string());
        if (!data->is_array()) return false;
        Json kept = Json::array();
        bool removed = false;
        for (const auto& item : *data) {
            auto name = element_name(item);
            if (!name) throw std::runtime_error("elemento sem nome de espécie: " + json_utils::dumps(item));
            if (text::upper(text::trim(*name)) == key) removed = true;
            else kept.push_back(item);
        }
        if (!removed) return false;
        write_species_json(*path, kept);
        push_after_change();
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao remover espécie: {}", e.what());
        return false;
    }
}

bool save_species_descida(const std::vector<std::string>& lista_selecionada) {
    try {
        Json arr = Json::array();
        for (const auto& s : lista_selecionada) arr.push_back(s);
        write_species_json(get_descida_species_config_path(), arr);
        return true;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return false;
    }
}

Json load_species_descida() {
    const Json fallback = Json::array({ESPECIE_BOVINO});
    try {
        const fs::path path = get_descida_species_config_path();
        std::error_code ec;
        if (!fs::exists(path, ec)) return fallback;
        auto raw = json_utils::read_text(path);
        if (!raw) throw std::runtime_error("não foi possível ler " + path.string());
        auto data = json_utils::parse(decode_replacing(*raw));
        if (!data) throw std::runtime_error("JSON inválido em " + path.string());
        if (!data->is_array()) throw std::runtime_error("conteúdo não é uma lista em " + path.string());
        return std::move(*data);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return fallback;
    }
}

void _enviar_especies_em_segundo_plano() {
    PushState& s = push_state();
    std::lock_guard lock(s.m);
    if (s.running) {
        s.pending = true;
        return;
    }
    s.running = true;
    try {
        std::thread([] {
            background::Job running;
            run_pushes();
        }).detach();
    } catch (const std::system_error& e) {
        s.running = false;
        s.idle.notify_all();
        logging_config::log_ignored(e);
    }
}

bool _aguardar_envio_especies(std::chrono::milliseconds timeout) {
    PushState& s = push_state();
    std::unique_lock lock(s.m);
    return s.idle.wait_for(lock, timeout, [&] { return !s.running; });
}

void set_species_push(std::function<OpResult()> push) {
    PushState& s = push_state();
    std::lock_guard lock(s.m);
    s.push = std::move(push);
}

void _definir_envio_especies(std::function<OpResult()> envio) {
    PushState& s = push_state();
    std::lock_guard lock(s.m);
    s.envio = std::move(envio);
}

}  // namespace config
