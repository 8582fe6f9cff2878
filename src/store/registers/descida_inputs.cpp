/*
 * Loads the saved city order of a weekday, the map from brand to city and the closed brands of a
 * species. Each loader picks its file by the current company and by server or desktop mode, then
 * reduces the accepted JSON shapes to plain strings and normalized keys. Nothing is cached, so
 * every call reads the file again. A missing or unreadable file gives an empty result, which a
 * caller can't tell apart from a file without entries.
 */
#include "store/registers/descida_inputs.hpp"

#include <ctime>
#include <exception>
#include <set>

#include "core/config/company_context.hpp"
#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/registers/registro_ferros.hpp"

namespace descida_inputs {

namespace {

constexpr const char* ARQUIVO_FERROS_JSON = "ferros_cidade.json";
constexpr const char* ARQUIVO_FERROS_CSV = "ferros_cidade.csv";
constexpr const char* ARQUIVO_FECHADOS = "ferros_fechados_principal.json";

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("descida"); }

// The error_code overload answers false instead of throwing when the path can't be queried; a
// folder of that name doesn't count either.
bool existe(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// "3", " 3 ", "3.0" -> "3"; anything that is not a whole number -> nothing.
std::optional<std::string> chave_do_dia(std::string_view texto) {
    std::string t = text::trim(texto);
    // The length test keeps a bare ".0" from being cut down to an empty text. Converting to an
    // integer and back gives each day a single spelling, but the range isn't checked: "9" stays
    // "9".
    if (t.size() > 2 && t.ends_with(".0")) t.erase(t.size() - 2);
    const auto n = text::parse_int(t);
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

// Keeps the order of the list, since that order is the saved data. An entry is either a string or
// an object with "name"; a name that isn't a string is kept as its JSON text, so 7 becomes "7".
// Other entries are skipped.
std::vector<std::string> cidades_da_lista(const Json& lista) {
    std::vector<std::string> out;
    if (!lista.is_array()) return out;
    for (const Json& e : lista) {
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_object())
            if (auto n = e.find("name"); n != e.end())
                out.push_back(n->is_string() ? n->get<std::string>() : n->dump());
    }
    return out;
}

bool lista_vazia(const Json* lista) { return !lista || !lista->is_array() || lista->empty(); }

// The pointer refers into obj, so it is valid only while that document lives and isn't changed.
const Json* membro(const Json& obj, const std::string& chave) {
    auto it = obj.find(chave);
    return it == obj.end() ? nullptr : &*it;
}

// A closed brand as text: strings and numbers; nothing for other values.
std::optional<std::string> ferro_fechado(const Json& v) { return registro_ferros::ferro_do_json(v); }

}  // namespace

std::string weekday_key_today() {
    const std::time_t agora = std::time(nullptr);
    std::tm tm{};
    localtime_r(&agora, &tm);
    // tm_wday starts at Sunday = 0, while the keys start at Monday = 0: Sunday gives (0 + 6) % 7 =
    // 6 and Monday (1 + 6) % 7 = 0.
    return std::to_string((tm.tm_wday + 6) % 7);
}

fs::path city_order_config_path() {
    if (company_context::get_current_company()) return config::get_company_city_order_config_path();
    config::ensure_loaded();
    return config::globals().CITY_ORDER_CONFIG;
}

SavedCityOrder load_saved_city_order(int weekday_key) { return load_saved_city_order(std::to_string(weekday_key)); }

SavedCityOrder load_saved_city_order(std::optional<std::string> weekday_key) {
    try {
        const fs::path arquivo = city_order_config_path();
        if (!existe(arquivo)) return {};
        const std::optional<Json> dados = json_utils::read_file(arquivo);
        if (!dados || !dados->is_object()) return {};
        // A key that isn't a whole number is treated like an absent one: both mean today.
        const std::string dia = (weekday_key ? chave_do_dia(*weekday_key) : std::nullopt).value_or(weekday_key_today());

        const Json* lista = membro(*dados, dia);
        SavedCityOrder out;
        if (const Json* obs = membro(*dados, "obs_" + dia); obs && obs->is_string())
            out.observacao = obs->get<std::string>();
        if (const Json* cor = membro(*dados, "color_" + dia); cor && !cor->is_null())
            out.cor = cor->is_string() ? cor->get<std::string>() : cor->dump();
        // Runs only while no usable list is found, so the requested day comes first and then the
        // lowest day with cities: asking for "5" when only "1" and "3" have lists takes "1". The
        // observation and the colour remain those of the requested day.
        for (int d = 0; lista_vazia(lista) && d <= 6; ++d) {
            const Json* outra = membro(*dados, std::to_string(d));
            if (!lista_vazia(outra)) lista = outra;
        }
        // An observation is worth returning without cities; a colour alone is not, and the result
        // is then entirely empty.
        if (lista_vazia(lista) && out.observacao.empty()) return {};
        if (lista) out.cities = cidades_da_lista(*lista);
        return out;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return {};
    }
}

// With a company: its register file (the hosted server keeps the uploaded JSON
// as "ferros_cidade.csv"), then "ferros_cidade.json" of its data folder, then,
// on the desktop, the program folder's. Without one: the program folder's. Then
// the shipped copy, then the program folder's "ferros_cidade.csv". The hosted
// server never reads the program folder: a file there belongs to no company.
std::optional<fs::path> _localizar_ferros_cidade(const config::CompanyArg& company_id) {
    const bool servidor = config::is_server_mode();
    // A blank id counts as not given, so the current company takes its place.
    std::optional<std::string> empresa = company_id && !text::trim(*company_id).empty() ? company_id : std::nullopt;
    if (!empresa) empresa = company_context::get_current_company();
    std::vector<fs::path> candidatos;
    if (empresa) {
        candidatos.push_back(config::get_company_ferros_path(empresa));
        candidatos.push_back(config::get_company_data_dir(empresa) / ARQUIVO_FERROS_JSON);
    }
    if (!servidor) {
        candidatos.push_back(utils::get_app_path() / ARQUIVO_FERROS_JSON);
        candidatos.push_back(utils::resource_path(ARQUIVO_FERROS_JSON));
        candidatos.push_back(utils::get_app_path() / ARQUIVO_FERROS_CSV);
    }
    // The order of the candidates is their precedence, and existence alone decides: if the chosen
    // file later fails to parse, the next one isn't tried.
    for (const auto& c : candidatos)
        if (existe(c)) return c;
    return std::nullopt;
}

FerrosCidade carregar_ferros_cidade(const config::CompanyArg& company_id) {
    std::optional<fs::path> arquivo;
    try {
        arquivo = _localizar_ferros_cidade(company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return {};
    }
    if (!arquivo) return {};
    const std::string nome = arquivo->filename().string();
    const registro_ferros::LeituraRegistro lido = registro_ferros::ler_registro_ferros_arquivo(*arquivo);
    if (!lido.ok) {
        log()->warn("Erro ao ler {}: {}", nome, lido.erro);
        return {};
    }
    FerrosCidade out;
    for (const auto& entrada : lido.entradas) {
        if (entrada.cidade_nao_texto) {
            // One such city rejects the whole file; the entries gathered so far are dropped rather
            // than returned as a partial map.
            log()->warn("Erro ao ler {}: cidade que não é texto", nome);
            return {};
        }
        const std::string cidade = text::upper(text::trim(entrada.cidade.value_or("DESCONHECIDO")));
        const std::string chave = utils::normalize_city_name(cidade);
        // For cities whose names normalize to the same key, the first spelling is the one
        // displayed. For a brand listed under several cities, the assignment below lets the last
        // one win.
        out.cidade_display_map.emplace(chave, cidade);
        for (const auto& ferro : entrada.ferros) out.ferro_to_cidade[ferro] = chave;
    }
    if (lido.ferros_ignorados > 0)
        log()->warn("{}: {} ferro(s) ignorado(s) por não serem texto nem número", nome, lido.ferros_ignorados);
    return out;
}

// Species are compared by this token, so " Suíno " and "SUINO" match. The cast matters where char
// is signed: bytes of non-ASCII characters would be negative there and pass the test.
std::string _token_especie(std::string_view especie) {
    const std::string t = text::upper(text::remove_accents(text::trim(especie)));
    std::string out;
    for (char c : t)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

std::vector<std::string> _load_ferros_fechados_principal(std::string_view especie_selecionada) {
    try {
        // On the hosted server a file outside a company's folder belongs to none.
        if (config::is_server_mode() && !company_context::get_current_company()) return {};
        fs::path arquivo = config::get_company_ferros_fechados_path();
        if (!existe(arquivo)) {
            // The shipped copy is a fallback for the desktop only; on the server a company without
            // its own file has no closed brands.
            if (config::is_server_mode()) return {};
            arquivo = utils::resource_path(ARQUIVO_FECHADOS);
            if (!existe(arquivo)) return {};
        }
        const std::optional<Json> dados = json_utils::read_file(arquivo);
        if (!dados) return {};
        const std::string pedido = _token_especie(especie_selecionada);

        std::vector<Json> brutos;
        if (dados->is_array()) {
            for (const Json& e : *dados) {
                // A bare entry names no species, so it is kept whichever species was asked for.
                if (!e.is_object()) {
                    brutos.push_back(e);
                    continue;
                }
                const Json* f = membro(e, "ferro");
                const Json* esp = membro(e, "especie");
                std::string especie = esp && esp->is_string() ? text::trim(esp->get<std::string>()) : "";
                // An entry without a species counts as cattle: {"ferro": "12"} is returned for
                // "Bovino" and left out for "Suíno".
                if (especie.empty()) especie = "Bovino";
                if (f && _token_especie(especie) == pedido) brutos.push_back(*f);
            }
        } else if (dados->is_object()) {
            bool achou = false;
            for (const auto& [nome, valor] : dados->items()) {
                // A matching name counts only when it holds an array, and the search ends at the
                // first such match.
                if (_token_especie(nome) == pedido && valor.is_array()) {
                    brutos.assign(valor.begin(), valor.end());
                    achou = true;
                    break;
                }
            }
            // Here the keys themselves are the brands and the quantities are ignored: {"A1": 3,
            // "B2": 1} gives "A1" and "B2". Other species get nothing from this shape.
            if (!achou && pedido == "BOVINO")  // the older shape {brand: quantity}
                for (const auto& [nome, valor] : dados->items()) brutos.emplace_back(nome);
        }

        std::vector<std::string> out;
        std::set<std::string> vistos;
        for (const Json& b : brutos) {
            const auto f = ferro_fechado(b);
            if (!f || f->empty()) continue;
            // Duplicates are found regardless of case, and the first spelling stays in its place:
            // "ab", "AB", "C" gives "ab", "C".
            if (vistos.insert(text::upper(*f)).second) out.push_back(*f);
        }
        return out;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return {};
    }
}

}  // namespace descida_inputs
