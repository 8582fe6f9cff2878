/*
 * Answers and saves what the "descida" and "subida" screens show: city order with notes, brands
 * per city, and the list of lots with its own order. Record rows are joined to cities through the
 * brand register, with the brand text cleaned first so both sides match. Each flow has a JSON file
 * keyed by weekday, but the descida key is inferred from the records while the subida key is
 * today's. The "_body_ok" checks must run before the matching save or register call, which does
 * not repeat their limits. Failed saves throw, so a normal return means the order was stored or
 * there was none to store.
 */
#include "server/services/reports/fluxo_ordem.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/config/company_context.hpp"
#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"
#include "store/registers/city_order_config.hpp"
#include "store/registers/descida_inputs.hpp"
#include "store/registers/registro_ferros.hpp"

namespace server::reports::fluxo_ordem {

namespace {

namespace fs = std::filesystem;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("fluxo");
    return l;
}

TextTable records_of(const std::string& species, const config::CompanyArg& company) {
    return database::ler_csv({.species = species, .company_id = company});
}

// "745.0" and " 745 " are the brand "745".
std::string brand_text(std::string_view ferro) {
    std::string f = text::trim(ferro);
    // The trim has to come first, since "745.0 " would not end in ".0". Just one such ending is
    // removed, and "745.00" stays as it is.
    if (f.ends_with(".0")) f.erase(f.size() - 2);
    return f;
}

// A text member as stored text: strings themselves, other values their JSON text.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_utils::dumps(v); }

// A value that is not an object simply has no members, so callers need not test first. The pointer
// leads into obj and is good only while obj lives unchanged.
const Json* member(const Json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
// An explicit null counts as absent. Callers test this before as_text, which would turn null into
// the text "null".
bool given(const Json* v) { return v && !v->is_null(); }

// A saved city may be a plain string or an object with a "name"; other shapes give an empty text.
std::string city_of_entry(const Json& e) {
    if (e.is_string()) return e.get<std::string>();
    if (const Json* n = member(e, "name")) return as_text(*n);
    return "";
}

// The lookup takes no company argument, so the context is set around it. A failure is logged and
// gives an empty note, which lets the order still be answered.
std::string latest_note(const config::CompanyArg& company) {
    try {
        company_context::CompanyContext scope(company);
        return database::get_latest_general_observation();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return "";
    }
}

// One mutex for all companies: saves of different companies also take turns.
std::mutex& subida_order_mutex() {
    static std::mutex m;
    return m;
}

// The weekday rule reads three columns; a record of only those keeps a large day cheap.
Records moment_columns(const TextTable& t) {
    Records out;
    out.reserve(t.row_count());
    // Columns are looked up once for the whole table. One that does not exist is left out of the
    // records rather than filled with an empty text.
    const auto ts = t.column_index("TIMESTAMP_MODIFICACAO"), data = t.column_index("DATA"),
               hora = t.column_index("HORA");
    for (std::size_t i = 0; i < t.row_count(); ++i) {
        Record r;
        if (ts) r.emplace("TIMESTAMP_MODIFICACAO", t.cell(i, *ts));
        if (data) r.emplace("DATA", t.cell(i, *data));
        if (hora) r.emplace("HORA", t.cell(i, *hora));
        out.push_back(std::move(r));
    }
    return out;
}

// The loader ignores the species it is asked for and hands over the rows already read, so the
// empty name is harmless and the file is not read twice.
std::string weekday_of(const TextTable& rows) {
    return server_misc::_infer_weekday_key_for_species("", [&](std::string_view) { return moment_columns(rows); });
}

}  // namespace

std::string descida_weekday(const std::string& species, const config::CompanyArg& company) {
    return server_misc::_infer_weekday_key_for_species(
        species, [&](std::string_view s) { return moment_columns(records_of(std::string(s), company)); });
}

// Lists the cities that have rows, saved order first and the rest after. With rows for A, B and C
// and a saved list of C, X, C, A the answer is C, A, B: X has no rows and the second C is already
// placed.
Json descida_preview(const std::string& species, const config::CompanyArg& company) {
    const TextTable rows = records_of(species, company);
    if (rows.empty()) return {{"cities", Json::array()}};
    const auto ferros = descida_inputs::carregar_ferros_cidade(company).ferro_to_cidade;
    std::set<std::string> present;
    const auto col = rows.column_index("FERRO");
    for (std::size_t i = 0; i < rows.row_count(); ++i) {
        // Without a FERRO column the brand is empty for each row. A brand the register lacks is
        // gathered under NAO_MAPEADO, so its rows still appear in the list.
        const std::string brand = col ? brand_text(rows.cell(i, *col)) : "";
        auto it = ferros.find(brand);
        present.insert(it == ferros.end() ? NAO_MAPEADO : it->second);
    }

    Json cities = Json::array();
    std::unordered_set<std::string> placed;
    const std::optional<Json> saved = json_utils::read_file(config::get_company_city_order_config_path(company));
    // A missing or malformed file, or a weekday without a list, leaves the saved part empty and
    // the loop below supplies all the cities.
    if (saved && saved->is_object())
        if (const Json* list = member(*saved, weekday_of(rows)); list && list->is_array())
            for (const Json& e : *list) {
                const std::string c = city_of_entry(e);
                if (present.contains(c) && placed.insert(c).second) cities.push_back(c);
            }
    // The set iterates in byte order, so cities without a saved place come out the same way on
    // each request.
    for (const auto& c : present)
        if (!placed.contains(c)) cities.push_back(c);
    return {{"cities", cities}};
}

Json descida_order(const std::string& species, const config::CompanyArg& company) {
    const std::optional<Json> file = json_utils::read_file(config::get_company_city_order_config_path(company));
    // Without a usable file the weekday is not worked out, and this answer carries no "weekday"
    // member.
    if (!file || !file->is_object())
        return {{"order", Json::array()}, {"observacoes", latest_note(company)}, {"obs_color", kDefaultObsColor}};

    const std::string key = descida_weekday(species, company);
    Json order = Json::array();
    if (const Json* o = member(*file, key); o && o->is_array()) order = *o;
    std::string obs;
    if (const Json* v = member(*file, "obs_" + key); given(v)) obs = as_text(*v);
    std::string color = kDefaultObsColor;
    if (const Json* v = member(*file, "color_" + key); given(v)) color = as_text(*v);

    // A note of only spaces counts as none, so the latest general observation takes its place.
    if (text::trim(obs).empty()) obs = latest_note(company);
    // When the day has no cities, the first non-empty list from "0" to "6" is borrowed. If "3" is
    // empty while "1" and "4" have lists, "1" is used. Only the cities are borrowed: note, colour
    // and weekday remain those of the requested day.
    for (int d = 0; order.empty() && d <= 6; ++d)
        if (const Json* o = member(*file, std::to_string(d)); o && o->is_array() && !o->empty()) order = *o;
    return {{"order", order}, {"observacoes", obs}, {"obs_color", color}, {"weekday", key}};
}

// Absent and null members pass, since a save may carry just one of them. The note is measured in
// characters, not bytes, and a note that is not a string is measured as the JSON text that would
// be stored.
bool descida_order_body_ok(const Json& body) {
    if (!body.is_object()) return false;
    if (const Json* o = member(body, "order"); given(o) && (!o->is_array() || o->size() > kMaxOrderCities))
        return false;
    if (const Json* obs = member(body, "observacoes");
        given(obs) && text::utf8_length(as_text(*obs)) > kMaxObservationChars)
        return false;
    return true;
}

// Writes only the members the body gives, so sending a note alone keeps the day's saved order and
// colour.
Json save_descida_order(const Json& body, const config::CompanyArg& company) {
    const Json* order = member(body, "order");
    const Json* obs = member(body, "observacoes");
    const Json* color = member(body, "obs_color");
    const std::string obs_text = given(obs) ? as_text(*obs) : "";
    const std::string color_text = given(color) ? as_text(*color) : "";
    {
        // The first 30 characters, never half of one.
        std::string head;
        // n counts characters while i counts bytes.
        std::size_t n = 0;
        for (std::size_t i = 0; i < obs_text.size() && n < 30; ++n) {
            // A character is its lead byte plus the continuation bytes (10xxxxxx) after it. "ç" is
            // C3 A7, so len becomes 2 and n grows by one.
            std::size_t len = 1;
            while (i + len < obs_text.size() && (static_cast<unsigned char>(obs_text[i + len]) & 0xC0) == 0x80) ++len;
            head.append(obs_text, i, len);
            i += len;
        }
        log().info("Recebido POST /api/descida/order. Obs: " + head + "... Color: " + color_text);
    }

    // The species decides whose records give the weekday; absent, null or blank means "Bovino".
    const std::string species = [&] {
        const Json* s = member(body, "species");
        std::string v = given(s) ? text::trim(as_text(*s)) : "";
        return v.empty() ? std::string("Bovino") : v;
    }();
    const std::string key = descida_weekday(species, company);
    const fs::path path = config::get_company_city_order_config_path(company);
    const OpResult saved = city_order_config::atualizar(
        path,
        [&](Json& doc) {
            // Keys of other weekdays are not touched. The three entries of a day are key, "obs_" +
            // key and "color_" + key, the same names descida_order reads.
            if (given(order)) doc[key] = *order;
            if (given(obs)) doc["obs_" + key] = obs_text;
            if (given(color)) doc["color_" + key] = color_text;
            return true;
        },
        2);
    if (!saved) {
        log().error("Erro ao salvar ordem/obs: " + saved.message);
        throw std::runtime_error(saved.message);
    }
    // Written only after the order file was saved. A failure here is just logged, as the note is
    // already stored in that file and the request has done its main work.
    if (given(obs)) {
        try {
            const OpResult live = files::write_atomic(config::get_company_obs_temp_path(company), obs_text);
            if (!live) logging_config::log_ignored(live.message);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    }
    return {{"success", true}, {"weekday", key}};
}

// Reads a count typed by hand and never fails: empty or unusable text is 0, and a fraction is cut
// towards zero, so "12.9" gives 12.
long long count_value(std::string_view text) {
    const std::string t = text::trim(text);
    if (t.empty()) return 0;
    // The cast to an integer is undefined for infinity, NaN and values out of range, so these must
    // be stopped before it.
    if (const auto d = text::parse_double(t); d && std::isfinite(*d) && std::fabs(*d) < 1e15)
        return static_cast<long long>(std::trunc(*d));
    // For text that is not a plain number the digits are joined: "12 cab." gives 12. Any sign is
    // lost on this path.
    std::string digits;
    for (char c : t)
        if (c >= '0' && c <= '9') digits.push_back(c);
    // Fifteen digits fit in a long long with room to spare; longer runs count as 0.
    if (digits.empty() || digits.size() > 15) return 0;
    return text::parse_int(digits).value_or(0);
}

Json ferros_da_cidade(const std::string& city, const std::string& species, const config::CompanyArg& company) {
    const TextTable rows = records_of(species, company);
    if (rows.empty()) return {{"city", city}, {"ferros", Json::array()}};
    // The requested city and the register's city go through the same normalization, so differences
    // of spelling that it evens out do not hide brands.
    const std::string target = utils::normalize_city_name(text::upper(text::trim(city)));
    const bool unmapped = target == NAO_MAPEADO;
    const auto ferros = descida_inputs::carregar_ferros_cidade(company).ferro_to_cidade;

    struct Counts {
        long long machos = 0, femeas = 0;
    };
    std::map<std::string, Counts> per_brand;
    for (std::size_t i = 0; i < rows.row_count(); ++i) {
        const std::string brand = brand_text(rows.get(i, "FERRO"));
        auto it = ferros.find(brand);
        const std::string key = it == ferros.end() ? "" : utils::normalize_city_name(it->second);
        // A brand the register does not know is shown under NAO_MAPEADO in the preview.
        if (!(key == target || (unmapped && key.empty()))) continue;
        // Rows of one brand add up: "745.0" with 10 and 2 and "745" with 5 and 3 give machos 15,
        // femeas 5 and total 20.
        Counts& c = per_brand[brand];
        c.machos += count_value(rows.get(i, "MACHOS"));
        c.femeas += count_value(rows.get(i, "FEMEAS"));
    }
    Json out = Json::array();
    // The total comes from the two sums, not from a column of the records. Brands are sorted as
    // text, so "1000" comes before "745".
    for (const auto& [brand, c] : per_brand)
        out.push_back({{"ferro", brand}, {"machos", c.machos}, {"femeas", c.femeas}, {"total", c.machos + c.femeas}});
    return {{"city", city}, {"ferros", out}};
}

// Expects the mark in upper case, because "MATRIZ" is looked for in that form. A mark with its own
// colour keeps it even if it contains that word.
std::string subida_color(std::string_view marca_upper) {
    std::string c = utils::color_for_mark(marca_upper);
    if (!c.empty()) return c;
    return text::contains(marca_upper, "MATRIZ") ? kMatrizColor : kPlainColor;
}

Json subida_preview(const config::CompanyArg& company) {
    const TextTable rows = records_of("Suíno", company);
    Json items = Json::array();
    // Without an ESPECIE column no row can be told apart, so all rows of the file are listed.
    const bool with_species = rows.has_column("ESPECIE");
    for (std::size_t i = 0; i < rows.row_count(); ++i) {
        if (with_species && !text::contains(floor::species_fold(rows.get(i, "ESPECIE")), "SUINO")) continue;
        // The counts are passed on as trimmed text, without going through count_value, so the
        // screen shows what was recorded.
        auto cell = [&](const char* column) { return text::trim(rows.get(i, column)); };
        const std::string marca = text::upper(cell("MARCA"));
        items.push_back({{"curral", cell("CURRAL")},
                         {"ferro", cell("FERRO")},
                         {"machos", cell("MACHOS")},
                         {"femeas", cell("FEMEAS")},
                         {"total", cell("TOTAL")},
                         {"observacao", cell("OBSERVACOES")},
                         {"marca", marca},
                         {"color", subida_color(marca)}});
    }
    return {{"items", items}};
}

// Answers the stored value for today as it is. A missing file, one that is not an object, or a day
// without an entry gives an empty list.
Json subida_order(const config::CompanyArg& company) {
    const std::optional<Json> file = json_utils::read_file(config::get_company_subida_order_path(company));
    if (const Json* list = file ? member(*file, descida_inputs::weekday_key_today()) : nullptr) return *list;
    return Json::array();
}

bool subida_order_body_ok(const Json& body) {
    if (!body.is_object()) return false;
    const Json* o = member(body, "order");
    return !given(o) || (o->is_array() && o->size() <= kMaxSubidaItems);
}

void save_subida_order(const Json& body, const config::CompanyArg& company) {
    const Json* order = member(body, "order");
    // An absent, null or empty order leaves the file as it is, so an empty list does not clear the
    // day's saved order.
    if (!given(order) || order->empty()) return;
    const fs::path path = config::get_company_subida_order_path(company);
    const std::string key = descida_inputs::weekday_key_today();
    // One writer at a time from the read to the rename: a concurrent save never
    // brings back an older list of another weekday.
    std::lock_guard lock(subida_order_mutex());
    std::optional<Json> doc = json_utils::read_file(path);
    // Setting a named key needs an object: on an array or a plain value the assignment below would
    // throw.
    if (!doc || !doc->is_object()) doc = Json::object();
    (*doc)[key] = *order;
    const OpResult r = files::write_atomic(path, json_utils::dumps_indented(*doc, 2));
    if (!r) throw std::runtime_error(r.message);
}

bool subida_register_body_ok(std::string_view raw_body, const Json& body) {
    // The raw size is tested first because it costs nothing. An empty list is refused here, unlike
    // in subida_order_body_ok, where a body without an order passes.
    if (raw_body.size() > kMaxSubidaBytes || !body.is_array() || body.empty() || body.size() > kMaxSubidaItems)
        return false;
    for (const Json& item : body)
        if (!item.is_object()) return false;
    return true;
}

OpResult register_subida(const Json& items, const config::CompanyArg& company) {
    company_context::CompanyContext scope(company);
    return database::registrar_subida_batch(items, company);
}

// No register file is a normal state and gives an empty list. A file that exists but cannot be
// read or parsed throws, so damage is not mistaken for an empty register.
Json ferros_cidade_config(const config::CompanyArg& company) {
    company_context::CompanyContext scope(company);
    const std::optional<fs::path> file = descida_inputs::_localizar_ferros_cidade(company);
    if (!file) return Json::array();
    const std::optional<std::string> content = json_utils::read_text(*file);
    if (!content) throw std::runtime_error("Não foi possível ler " + file->filename().string());
    std::optional<Json> parsed = json_utils::parse(*content);
    if (!parsed) throw std::runtime_error("Arquivo de ferros inválido: " + file->filename().string());
    return std::move(*parsed);
}

// Groups the brands by city in the order of the register file. The loaded map decides which city
// owns a brand; the file is read a second time only for the sequence.
Json ferros_por_cidade(const config::CompanyArg& company) {
    company_context::CompanyContext scope(company);
    const auto reg = descida_inputs::carregar_ferros_cidade(company);
    Json out = Json::array();
    if (reg.ferro_to_cidade.empty()) return out;
    // The maps keep no order; the register file gives it.
    const std::optional<fs::path> file = descida_inputs::_localizar_ferros_cidade(company);
    const auto read = file ? registro_ferros::ler_registro_ferros_arquivo(*file) : registro_ferros::LeituraRegistro{};
    std::vector<std::string> city_order;
    std::map<std::string, std::vector<std::string>> brands;
    std::set<std::string> placed;
    for (const auto& entry : read.entradas)
        for (const auto& brand : entry.ferros) {
            auto it = reg.ferro_to_cidade.find(brand);
            // A brand the loaded register did not keep is left out of the answer.
            if (it == reg.ferro_to_cidade.end()) continue;
            // The map's cities are compared with this text, so it has to be normalized the same
            // way or no brand would match. An entry without a city becomes DESCONHECIDO.
            const std::string here =
                utils::normalize_city_name(text::upper(text::trim(entry.cidade.value_or("DESCONHECIDO"))));
            // A brand listed twice counts where it is listed last.
            if (here != it->second || !placed.insert(brand).second) continue;
            // If city A lists 12 and 7, city B lists 7, and the map gives 7 to B, then A gets only
            // 12 and B gets 7. A city takes its place with its first accepted brand, so one left
            // without brands is not listed.
            auto& list = brands[here];
            if (list.empty()) city_order.push_back(here);
            list.push_back(brand);
        }
    for (const auto& key : city_order) {
        // The display map gives the name as it should be shown; a city missing there is shown by
        // its normalized key.
        auto d = reg.cidade_display_map.find(key);
        out.push_back({{"cidade", d == reg.cidade_display_map.end() ? key : d->second}, {"ferros", brands[key]}});
    }
    return out;
}

}  // namespace server::reports::fluxo_ordem
