/*
 * Turns the environment and the process mode into the paths and addresses the rest of the program
 * uses. The first use of globals() builds one shared Globals value under a mutex, loading a ".env"
 * before any variable is read. The company getters funnel into company_path, which picks the
 * program folder on the desktop or a validated company folder on the server. Because the mode is
 * read from the environment at each call, a SERVER_MODE written in ".env" counts only after that
 * load, so ensure_loaded has to come before the getters.
 */
#include "core/config/config.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/config/company_context.hpp"
#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace config {

namespace {

// Not recursive and held for the whole of compute_globals, so nothing called from there may call
// globals(), ensure_loaded() or reload().
std::mutex g_load_mutex;
std::optional<Globals> g_globals;  // guarded by g_load_mutex until set

fs::path program_dir() { return utils::get_app_path(); }

// Tried in order: the variable when it is not blank, "/data" when it exists, else "data_server" in
// the program folder. The result becomes the parent of every company folder.
fs::path server_data_root() {
    // A development server keeps its data apart from the program's folder.
    if (auto v = platform::get_env("TAVERNIL_SERVER_DATA_DIR"); v && !text::trim(*v).empty()) return text::trim(*v);
    // The error_code overload keeps exists() from throwing; a failed check counts as absent and
    // the next choice is used.
    std::error_code ec;
    if (fs::exists("/data", ec)) return "/data";
    return program_dir() / "data_server";
}

// APP_VERSION wins over the bundled "version.txt". A file that is missing, blank, not valid UTF-8
// or unreadable by exception leads to the built-in number, so the load never stops here.
std::string read_version() {
    if (auto v = platform::get_env("APP_VERSION"); v && !v->empty()) return *v;
    try {
        fs::path p = utils::resource_path("version.txt");
        if (auto t = json_utils::read_text(p)) {
            // A UTF-8 byte order mark would otherwise stay in front of the version text.
            if (t->rfind("\xEF\xBB\xBF", 0) == 0) t->erase(0, 3);
            std::string s = text::trim(*t);
            if (!s.empty() && text::is_valid_utf8(s)) return s;
        }
    } catch (...) {
    }
    return "1.0.0";
}

// The first ".env" of the working folder, else of the program folder; parent
// folders are never searched, so a stray file above the program changes nothing.
void load_first_dotenv() {
    std::error_code ec;
    std::vector<fs::path> candidates;
    // When the working folder cannot be determined it is left out and only the program folder is
    // tried.
    if (fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / ".env");
    candidates.push_back(program_dir() / ".env");
    for (const auto& p : candidates) {
        if (fs::is_regular_file(p, ec)) {
            // Stops at the first file found: the two files are not merged, even when the first
            // lacks a key the second has.
            load_dotenv_file(p);
            return;
        }
    }
}

Globals compute_globals() {
    // Has to come first: APP_VERSION, SERVER_MODE, the data folder and the R2 variables read below
    // may all come from this file.
    load_first_dotenv();

    Globals g;
    g.APP_VERSION = read_version();
    // Read once here, so every path of this Globals value follows the same mode.
    const bool server = is_server_mode();
    g.DADOS_CURRAL_DIR = server ? server_data_root() : platform::desktop_dir() / "DADOS DO CURRAL";
    try {
        // Failure is logged and the load goes on, so the paths are set even when the root could
        // not be created; later file access will meet the error.
        fs::create_directories(g.DADOS_CURRAL_DIR);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    const fs::path app = program_dir();
    // The four files built on this base move to the data root on the server. Those built on app
    // stay in the program folder in both modes.
    const fs::path base = server ? g.DADOS_CURRAL_DIR : app;
    // All three are the data root itself, not subfolders of it.
    g.FICHAS_CURRAL_DIR = g.RELATORIOS_RASTREABILIDADE_DIR = g.RELATORIOS_SALVOS_DIR = g.DADOS_CURRAL_DIR;
    g.BANCO_HISTORICO_DIR = app;
    g.SPECIES_CONFIG_FILE = base / "especies_custom.json";
    g.OBS_TEMP_FILE = base / "current_observation.txt";
    g.ORDER_FILE = base / "subida_suinos_order.json";
    g.CITY_ORDER_CONFIG = base / "city_order_config.json";
    g.ARQUIVO_CSV = app / "CONTROLE_RASTREABILIDADE_CURRAL.csv";
    g.ARQUIVO_PROPRIETARIOS = app / "LISTA_PROPRIETARIOS.csv";
    g.ARQUIVO_FAZENDAS = app / "LISTA_FAZENDAS.csv";
    g.ARQUIVO_LISTA_FERROS = app / "ferros_cidade.csv";
    g.BALANCA_ENTRADA_FILE = app / "CONTROLE_BALANCA_ENTRADA.csv";
    g.BALANCA_SESSION_FILE = app / "BALANCA_SESSION_CACHE.csv";
    g.BALANCA_ENTRADA_WEB_FILE = app / "CONTROLE_BALANCA_ENTRADA_WEB.csv";
    g.LOGO_PATH = utils::resource_path("logobrosk.png");
    g.BACKGROUND_IMAGE_PATH = utils::resource_path("Ficha_Template.png");
    g.R2_ACCOUNT_ID = platform::get_env("R2_ACCOUNT_ID").value_or("");
    g.R2_API_TOKEN = platform::get_env("R2_API_TOKEN").value_or("");
    g.R2_BUCKET_NAME = platform::get_env("R2_BUCKET_NAME").value_or("");
    return g;
}

// The resolved company of a getter on the hosted server, or nothing.
std::optional<std::string> hosted_company(const CompanyArg& company_id) {
    // A blank explicit id such as "  " is not empty, so it comes back from the resolver unchanged
    // and is turned into nothing here; it does not fall back to the current company.
    auto cid = _resolve_company_id(company_id);
    if (cid && !text::trim(*cid).empty()) return cid;
    return std::nullopt;
}

// A file of the company: the program folder on the desktop, the company folder
// on the hosted server (created first when `created`), nothing without a company.
std::optional<fs::path> company_path(std::string_view name, bool created, const CompanyArg& company_id) {
    // The desktop answer ignores the id, so a wrong or missing one has no effect there.
    if (!is_server_mode()) return program_dir() / std::string(name);
    auto cid = hosted_company(company_id);
    if (!cid) return std::nullopt;
    // Validates the id and throws InvalidCompanyId before any folder is created for it.
    fs::path dir = company_folder(*cid);
    if (created) ensure_company_dirs(*cid);
    return dir / std::string(name);
}

// Turns the optional answer into an exception for the getters whose return type cannot say "no
// company".
fs::path required(std::optional<fs::path> p) {
    if (!p) throw CompanyNotResolved();
    return std::move(*p);
}

// Throws CompanyNotResolved on the server without a company; on the desktop company_path has a
// value every time, so that exception cannot arise.
fs::path always(std::string_view name, bool created, const CompanyArg& id) {
    return required(company_path(name, created, id));
}

// The value part of a ".env" line: quoted ('...' literal, "..." with \\ \" \n
// \t escapes) up to its closing quote, else the text before an inline " #".
std::string dotenv_value(std::string_view raw) {
    std::string v = text::trim(raw);
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
        const char q = v[0];
        std::string out;
        for (size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            // Text after the closing quote is dropped, so "a b" # note gives a b.
            if (c == q) return out;
            if (q == '"' && c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
                continue;
            }
            out.push_back(c);
        }
        return v;  // no closing quote: taken as written
    }
    // Trimming has removed the space before the sign in "KEY= # note", so the search for " #"
    // below would miss it.
    if (v.rfind("#", 0) == 0) return "";
    // The space is required: abc #x gives abc, while abc#x is kept whole.
    if (auto hash = v.find(" #"); hash != std::string::npos) v = text::trim(v.substr(0, hash));
    return v;
}

}  // namespace

// A file that yields no content changes nothing, and a line that cannot be used is skipped without
// stopping the rest.
void load_dotenv_file(const fs::path& path) {
    auto content = json_utils::read_text(path);
    if (!content) return;
    // Without this the mark would become part of the first key.
    if (content->rfind("\xEF\xBB\xBF", 0) == 0) content->erase(0, 3);
    for (std::string line : text::split(*content, "\n")) {
        line = text::trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = text::trim(line.substr(7));
        // Splits at the first "=", so a value may contain more of them: A=b=c gives key A and
        // value b=c.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trim(line.substr(0, eq));
        // A key with a blank inside, as in "MY KEY=1", is not taken as an assignment.
        if (key.empty() || key.find_first_of(" \t") != std::string::npos) continue;
        // A variable already present wins, which also means that of two lines for one key the
        // first counts. On reload() the values set by an earlier load are present too, so an
        // edited line does not replace them.
        if (!platform::get_env(key)) platform::set_env(key, dotenv_value(line.substr(eq + 1)));
    }
}

void ensure_loaded() { (void)globals(); }

// The first caller builds the value while others wait on the lock. If building throws, the slot
// stays empty and the next call tries again.
const Globals& globals() {
    std::lock_guard lock(g_load_mutex);
    if (!g_globals) g_globals = compute_globals();
    return *g_globals;
}

// The new value is assigned into the same object, so references handed out earlier show the new
// paths. If building throws, the old value remains.
void reload() {
    std::lock_guard lock(g_load_mutex);
    g_globals = compute_globals();
}

const std::vector<std::string>& COLUNAS_EXIBICAO() {
    static const std::vector<std::string> cols = {"HORA",   "CURRAL", "FERRO",  "MARCA",
                                                  "MACHOS", "FÊMEAS", "TOTAL",  "MUNICÍPIO (ORIGEM)",
                                                  "PROP. (DESTINO)", "PROP. (ORIGEM)", "G.T.A."};
    return cols;
}

const std::vector<AppInfo>& APP_CONFIG() {
    static const std::vector<AppInfo> apps = {
        {"balanca_entrada", "Balança • Entrada", "Interface para balança com registro de entrada de animais",
         "fa-solid fa-scale-balanced", "Balança Entrada", "/balanca/entrada/"},
        {"balanca_conferencia", "Balança • Conferência", "Interface de balança para conferência de pesos",
         "fa-solid fa-scale-balanced", "Balança Conferência", "/balanca/conferencia/"},
        {"balanca_visualizador", "Balança • Visualizador", "Visualização em tempo real dos dados da balança",
         "fa-solid fa-eye", "Balança Visualizador", "/balanca/visualizador/"},
        {"escritorio", "Escritório", "Painel web para escritório e acompanhamento de produção",
         "fa-solid fa-building", "Escritório", "/escritorio/"},
        {"resumo", "Resumo", "Resumo diário e relatórios consolidados", "fa-solid fa-chart-pie", "Resumo",
         "/resumo/"},
        {"rastreabilidade", "Rastreabilidade", "Controle por GTA, ferro, fazenda e proprietário",
         "fa-solid fa-route", "Rastreabilidade", "/app-rastreabilidade/"},
    };
    return apps;
}

// Slugs are compared exactly, including case. The pointer refers to the static catalogue and stays
// valid; it is null for an unknown slug.
const AppInfo* find_app(std::string_view slug) {
    for (const auto& a : APP_CONFIG())
        if (a.slug == slug) return &a;
    return nullptr;
}

// Only emptiness is tested, so SERVER_MODE=0 also selects server mode.
bool is_server_mode() {
    auto v = platform::get_env("SERVER_MODE");
    return v && !v->empty();
}

std::string _resolve_paired_company_id() {
    // On the server no company may be taken from a paired file, or requests without a company
    // would all fall to that one.
    if (is_server_mode()) return "";
    try {
        auto j = json_utils::read_file(secure_store::company_config_path());
        if (!j || !j->is_object()) return "";
        return company_context::canonical_company_id(json_utils::get_text(*j, "company_id"));
    } catch (...) {
        return "";
    }
}

std::optional<std::string> _resolve_company_id(const CompanyArg& company_id) {
    // Returned as given, not canonicalised; company_folder does that before the id becomes a path.
    if (company_id && !company_id->empty()) return company_id;
    try {
        if (auto cur = company_context::get_current_company(); cur && !cur->empty()) return cur;
    } catch (...) {
    }
    if (!is_server_mode()) {
        std::string paired = _resolve_paired_company_id();
        if (!paired.empty()) return paired;
    }
    return std::nullopt;
}

// The id is canonicalised before the check, since a typed "12.345.678/0001-90" contains a slash
// and would be refused, while its digits 12345678000190 pass. The original text goes into the
// error message.
fs::path company_folder(const std::string& company_id) {
    std::string id = company_context::canonical_company_id(company_id);
    if (!company_context::is_safe_company_id(id))
        throw InvalidCompanyId("Identificador de empresa inválido: '" + company_id + "'");
    return globals().DADOS_CURRAL_DIR / id;
}

void ensure_company_dirs(const std::string& company_id) {
    if (!is_server_mode()) return;
    if (text::trim(company_id).empty()) return;
    // An existing folder is not an error, so repeated calls are harmless.
    fs::create_directories(company_folder(company_id));
}

fs::path _data_base() { return is_server_mode() ? globals().DADOS_CURRAL_DIR : program_dir(); }

fs::path get_license_dir() { return is_server_mode() ? globals().DADOS_CURRAL_DIR : program_dir(); }

// Upper-cases and folds accents, drops other symbols, then joins words with "_": "Suíno - Extra"
// becomes "SUINO - EXTRA" and then "SUINO_EXTRA".
std::string species_file_key(std::string_view species) {
    std::string name = species.empty() ? "GERAL" : std::string(species);
    std::string s = text::ascii_fold(text::trim(text::upper(name)));
    // Dropping symbols before joining lets the blanks around them form one run: "A / B" leaves two
    // spaces and gives "A_B".
    std::string kept;
    for (char c : s) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == '-';
        if (ok) kept.push_back(c);
    }
    std::string out;
    // Only spaces and hyphens form a run; an underscore already in the name is copied and does not
    // absorb a following blank.
    bool in_run = false;
    for (char c : kept) {
        if (c == ' ' || c == '-') {
            if (!in_run) out.push_back('_');
            in_run = true;
        } else {
            out.push_back(c);
            in_run = false;
        }
    }
    return out;
}

std::string record_file_name(std::string_view species) {
    return "CONTROLE_RASTREABILIDADE_" + species_file_key(species) + ".csv";
}

fs::path get_company_data_dir(const CompanyArg& id) {
    if (!is_server_mode()) return program_dir();
    if (auto cid = hosted_company(id)) return company_folder(*cid);
    throw CompanyNotResolved();
}

fs::path get_company_csv_path(std::string_view species, const CompanyArg& id) {
    return always(record_file_name(species), false, id);
}
// Same file as get_company_csv_path, but a server call without a company gets nothing instead of
// an exception.
std::optional<fs::path> get_csv_path(std::string_view species, const CompanyArg& id) {
    return company_path(record_file_name(species), false, id);
}
fs::path get_company_db_path(const CompanyArg& id) {
    return always("banco_rastreabilidade.db", false, id);
}
fs::path get_company_gta_db_path(const CompanyArg& id) {
    return always("gta_guardadas.db", false, id);
}
fs::path get_company_proprietarios_path(const CompanyArg& id) {
    return always("LISTA_PROPRIETARIOS.csv", false, id);
}
fs::path get_company_fazendas_path(const CompanyArg& id) {
    return always("LISTA_FAZENDAS.csv", false, id);
}
fs::path get_company_ferros_path(const CompanyArg& id) {
    // The two modes use different file names and extensions, so code that reads this path must
    // handle both.
    return always(is_server_mode() ? "ferros_cidade.csv" : "ferros_cidade.json", false, id);
}
fs::path get_company_city_order_config_path(const CompanyArg& id) {
    return always("city_order_config.json", false, id);
}
fs::path get_company_model_headers_path(const CompanyArg& id) {
    return always("modelos_header_config.json", false, id);
}
std::optional<fs::path> get_company_reports_dir(const CompanyArg& id) {
    if (!is_server_mode()) return globals().RELATORIOS_SALVOS_DIR;
    if (auto cid = hosted_company(id)) return company_folder(*cid);
    return std::nullopt;
}
std::optional<fs::path> get_company_balanca_entrada_path(const CompanyArg& id) {
    return company_path("CONTROLE_BALANCA_ENTRADA.csv", false, id);
}
std::optional<fs::path> get_company_balanca_session_path(const CompanyArg& id) {
    return company_path("BALANCA_SESSION_CACHE.csv", false, id);
}
std::optional<fs::path> get_company_subida_cache_path(const CompanyArg& id) {
    return company_path("SUBIDA_CACHE.csv", false, id);
}
fs::path get_company_meta_path(const CompanyArg& id) {
    return always("meta_diaria.json", false, id);
}
fs::path get_company_ferros_fechados_path(const CompanyArg& id) {
    return always("ferros_fechados_principal.json", false, id);
}
fs::path get_company_carros_fechados_tv_path(const CompanyArg& id) {
    return always("carros_fechados_tv.json", false, id);
}
fs::path get_company_subida_order_path(const CompanyArg& id) {
    return always("subida_order.json", false, id);
}
fs::path get_company_species_config_path(const CompanyArg& id) {
    return always("especies_custom.json", false, id);
}
// Only the path is built; the folder is not created here.
fs::path get_company_ocorrencias_dir(const CompanyArg& id) {
    return always("OCORRENCIAS", false, id);
}
fs::path get_company_gta_prefill_path(const CompanyArg& id) {
    return always("gta_prefill_payload.json", false, id);
}
fs::path get_company_obs_temp_path(const CompanyArg& id) {
    // Passing true creates the company folder on the server first, so the file can be written at
    // once.
    return always("current_observation.txt", true, id);
}
fs::path get_company_obs_suino_temp_path(const CompanyArg& id) {
    return always("current_observation_suino.txt", true, id);
}
fs::path get_company_balanca_entrada_web_path(const CompanyArg& id) {
    return always("CONTROLE_BALANCA_ENTRADA_WEB.csv", false, id);
}
fs::path get_company_cache_camaras_path(const CompanyArg& id) {
    return always("CACHE_CONFERENCIA_CAMARAS.csv", false, id);
}
fs::path get_company_header_config_path(const CompanyArg& id) {
    return always("header_config.json", true, id);
}
fs::path get_company_pdf_templates_path(const CompanyArg& id) {
    return always("pdf_templates.json", true, id);
}
// Takes no company, so on the server one file is shared by all companies.
fs::path get_descida_species_config_path() { return globals().DADOS_CURRAL_DIR / "config_descida_species.json"; }

std::string server_url() {
    // Loads ".env" first, so addresses set there are visible to get_env below.
    ensure_loaded();
    for (const char* name : {"SERVER_URL", "RENDER_SERVER_URL"}) {
        // A blank value counts as unset and lets the next name be tried.
        if (auto v = platform::get_env(name); v && !text::trim(*v).empty()) {
            std::string s = text::trim(*v);
            while (!s.empty() && s.back() == '/') s.pop_back();
            return s;
        }
    }
    return "https://app.tavernil.com.br";
}

std::string public_ip_echo_url() {
    ensure_loaded();
    // Only trimmed: unlike server_url, a trailing slash is kept.
    if (auto v = platform::get_env("PUBLIC_IP_ECHO_URL"); v && !text::trim(*v).empty()) return text::trim(*v);
    return "https://api.ipify.org";
}

}  // namespace config
