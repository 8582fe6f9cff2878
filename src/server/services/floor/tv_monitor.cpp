/*
 * Builds the JSON answers for the floor's TV from two stored documents and a species' record file.
 * City requests normalize the species key, then read the closed-cities document or change it in a
 * callback given to the updater in server_misc. Brand requests reduce the closed-brands document
 * to brand texts for one species, index the record file's rows by the same brand key, and turn
 * each matching row into an Item that feeds both the JSON list and the table. The city handlers
 * turn standard exceptions into 500 answers, while the brand functions let them pass and treat an
 * unreadable file as no data.
 */
#include "server/services/floor/tv_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"
#include "store/registers/ferros_fechados_store.hpp"

namespace server::floor::tv_monitor {

namespace fs = std::filesystem;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("tv_monitor");
    return l;
}

// Malformed JSON and JSON that is not an object both become {}. For set_carros_fechados the action
// is then empty, so such a body is answered with the invalid-action 400 and not with a parse
// error.
Json body_object(std::string_view body) {
    auto j = json_utils::parse(body);
    return j && j->is_object() ? *j : Json::object();
}

// The fallback stands in for a missing or null value but not for an empty string, which is
// returned as it is. Other types come back in their JSON spelling, so a brand stored as the number
// 12 reads "12".
std::string text_of(const Json& body, const char* key, const std::string& fallback = "") {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accent-free, upper case, trimmed: how species and column names compare.
std::string folded(std::string_view s) { return ferros_fechados::chave_especie(s); }

// ---- closed cities ----

// A refusal decided inside the locked change: nothing is written.
struct CityRefusal {
    std::string message;
};

// The stored object maps a normalized city key to the name as typed, so the values are listed and
// not the keys. Sorting compares bytes: a name starting with an accented letter in UTF-8 comes
// after those starting with "Z". A species without an entry gives an empty array.
Json sorted_cities(const Json& data, const std::string& key) {
    std::vector<std::string> out;
    auto it = data.find(key);
    if (it != data.end() && it->is_object())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- monitored brands ----

// The brand as compared: trimmed, a trailing ".0" of a number written as decimal dropped.
std::string brand_key(std::string_view ferro) {
    std::string f = text::trim(ferro);
    // The size test keeps a bare ".0" from becoming an empty key. "12.0" turns into "12", while
    // "12.00" does not end in ".0" and stays.
    if (f.size() > 2 && f.ends_with(".0")) f.resize(f.size() - 2);
    return f;
}

// Booleans, nulls and nested values give empty text, which add_brand then drops. A decimal keeps
// its JSON spelling here ("12.0"); brand_key evens it out when rows are matched.
std::string item_text(const Json& v) {
    if (v.is_string()) return text::trim(v.get<std::string>());
    if (v.is_number()) return v.dump();
    return "";
}

void add_brand(std::vector<std::string>& out, const std::string& brand) {
    if (!brand.empty()) out.push_back(brand);
}

Json whole_or_decimal(double v) {
    // The bound lies just under 2^53, so the cast is exact and in range: 3.0 goes out as 3 and 2.5
    // stays 2.5. NaN fails the first test and infinity the second, so neither is cast.
    if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<long long>(v);
    return v;
}

std::string whole_text(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

struct Columns {
    std::optional<std::size_t> ferro, curral, machos, femeas, total, marca;
};

// Headers are compared folded, hence the unaccented upper-case names: "Fêmeas" is found as
// "FEMEAS". When two columns share a name the first one wins.
Columns find_columns(const TextTable& t) {
    Columns c;
    std::optional<std::size_t> ferro_like;
    for (std::size_t i = 0; i < t.column_count(); ++i) {
        const std::string name = folded(t.columns()[i]);
        auto take = [&](std::optional<std::size_t>& slot, std::string_view wanted) {
            if (!slot && name == wanted) slot = i;
        };
        take(c.ferro, "FERRO");
        take(c.curral, "CURRAL");
        take(c.machos, "MACHOS");
        take(c.femeas, "FEMEAS");
        take(c.total, "TOTAL");
        take(c.marca, "MARCA");
        if (!ferro_like && text::contains(name, "FERRO")) ferro_like = i;
    }
    // Applied after the scan so that an exact "FERRO" further right still beats an earlier column
    // that merely contains the word.
    if (!c.ferro) c.ferro = ferro_like;
    return c;
}

// Keeps three cases apart: a missing column or blank cell counts as 0, a finite number is itself,
// and text that is no finite number gives nullopt, which item_of uses to reject the row's counts.
std::optional<double> number_cell(const TextTable& t, std::size_t r, const std::optional<std::size_t>& col) {
    if (!col) return 0.0;
    const std::string cell = text::trim(t.cell(r, *col));
    if (cell.empty()) return 0.0;
    auto v = text::parse_double(cell);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

struct Item {
    std::string ferro, curral, marca;
    double machos = 0, femeas = 0, total = 0;
};

Item item_of(const TextTable& t, std::size_t r, const Columns& c, const std::string& ferro) {
    Item it;
    it.ferro = ferro;
    const std::string curral = c.curral ? text::trim(t.cell(r, *c.curral)) : "";
    it.curral = curral.empty() ? "-" : curral;
    it.marca = c.marca ? std::string(t.cell(r, *c.marca)) : "";
    auto m = number_cell(t, r, c.machos), f = number_cell(t, r, c.femeas), tot = number_cell(t, r, c.total);
    // The counts are taken together or not at all: with machos "5" and femeas "x" all three stay
    // 0, yet the item is still listed with its brand and corral.
    if (m && f && tot) {
        it.machos = *m;
        it.femeas = *f;
        // A positive total from the file wins even if it differs from the sum. Otherwise it is
        // derived: 3 and 4 with a blank total give 7.
        it.total = *tot > 0 ? *tot : *m + *f;
    }
    return it;
}

// Items follow the order of the brands and, within one brand, the order of the file's rows. A
// brand with three rows gives three items, and one listed twice gives its rows twice. A missing or
// unreadable file gives an empty list, so the caller still answers.
std::vector<Item> items_for(const std::vector<std::string>& brands, const fs::path& record_file) {
    std::vector<Item> items;
    std::error_code ec;
    if (!fs::exists(record_file, ec)) return items;
    auto read = database::safe_read_csv(record_file);
    if (!read) {
        log().error("Erro ao ler registros para ferros monitorados: " + read.error);
        return items;
    }
    const TextTable& t = read.table;
    const Columns c = find_columns(t);
    if (!c.ferro) return items;
    // Rows by brand once, so every monitored brand costs a look-up.
    std::unordered_map<std::string, std::vector<std::size_t>> rows_of;
    // Both sides go through brand_key, so a monitored "12" finds rows written "12.0". The key does
    // not fold case: "ab" and "AB" remain different brands.
    for (std::size_t r = 0; r < t.row_count(); ++r) rows_of[brand_key(t.cell(r, *c.ferro))].push_back(r);
    for (const auto& b : brands) {
        const std::string key = brand_key(b);
        auto found = rows_of.find(key);
        // Rows with a blank brand cell are indexed under the empty key; the first test keeps an
        // empty brand from collecting them.
        if (key.empty() || found == rows_of.end()) continue;
        for (std::size_t r : found->second) items.push_back(item_of(t, r, c, key));
    }
    return items;
}

Json item_json(const Item& i) {
    return {{"ferro", i.ferro},
            {"curral", i.curral},
            {"machos", whole_or_decimal(i.machos)},
            {"femeas", whole_or_decimal(i.femeas)},
            {"total", whole_or_decimal(i.total)},
            {"marca", i.marca}};
}

// The first five cells line up with tabela_headers, and marca follows as a sixth without a header.
// Counts are cut toward zero, and "-" stands for exactly 0 in the two sex columns, while a zero
// total is written "0".
Json table_row(const Item& i) {
    auto count = [](double v) { return v == 0 ? std::string("-") : whole_text(v); };
    return Json::array({i.curral, i.ferro, count(i.machos), count(i.femeas), whole_text(i.total), i.marca});
}

// The closed-brands document, or nothing when the file is missing or unreadable (logged).
std::optional<Json> read_closed_brands(const fs::path& file, bool empty_is_object) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto text = json_utils::read_text(file);
    if (!text) {
        log().error("Erro ao ler " + file.filename().string());
        return std::nullopt;
    }
    // With the flag set, a blank file is a valid empty document and logs nothing; without it the
    // blank text goes on to the parser.
    if (empty_is_object && text::trim(*text).empty()) return Json::object();
    auto doc = json_utils::parse(*text);
    if (!doc) {
        log().error("JSON inválido em " + file.filename().string());
        return std::nullopt;
    }
    return doc;
}

// Accepts 3, 3.0 and text that parse_int can read. 3.5 gives nothing instead of being rounded, and
// so do booleans, nulls and nested values.
std::optional<long long> whole_quantity(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) return text::parse_int(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

Response get_carros_fechados(std::string_view species, const std::optional<std::string>& company_id) {
    try {
        const std::string key = server_misc::_normalize_species_key(species);
        return Response::json(
            200,
            {{"species", key}, {"cidades", sorted_cities(server_misc::_load_carros_fechados_tv(company_id), key)}});
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

Response set_carros_fechados(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        const Json b = body_object(body);
        const std::string key = server_misc::_normalize_species_key(text_of(b, "species", "Bovino"));
        const std::string action = text::lower(text::trim(text_of(b, "action")));
        const std::string cidade = text::trim(text_of(b, "cidade"));
        if (action != "add" && action != "remove" && action != "clear")
            return Response::json(400, {{"error", "Ação inválida."}});
        if (action != "clear") {
            // "clear" acts on the whole species, so it skips the checks on the city.
            if (cidade.empty()) return Response::json(400, {{"error", "Cidade obrigatória."}});
            if (text::utf8_length(cidade) > kMaxCityChars) return Response::json(400, {{"error", "Cidade inválida."}});
        }
        const std::string city_key = utils::normalize_city_name(text::upper(cidade));
        Json written;
        try {
            written = server_misc::_update_carros_fechados_tv(
                [&](Json& data) {
                    // Indexing creates the species' entry when it is absent, and a value of
                    // another type is replaced by an empty object before it is used.
                    Json& cities = data[key];
                    if (!cities.is_object()) cities = Json::object();
                    if (action == "clear") cities = Json::object();
                    else if (action == "remove") cities.erase(city_key);
                    else if (!city_key.empty()) {
                        // Tested on the document being changed, not on an earlier copy. A city
                        // already present passes at the limit: with 1000 stored, adding one of
                        // them again just rewrites its display name.
                        if (!cities.contains(city_key) && cities.size() >= kMaxCities)
                            throw CityRefusal{"Cidade inválida."};
                        cities[city_key] = cidade;
                    }
                },
                company_id);
        } catch (const CityRefusal& r) {
            // CityRefusal does not derive from std::exception, so the outer handler would not
            // catch it; without this one it would leave the function.
            return Response::json(400, {{"error", r.message}});
        }
        return Response::json(200, {{"success", true}, {"species", key}, {"cidades", sorted_cities(written, key)}});
    } catch (const std::exception& e) {
        return Response::json(500, {{"error", e.what()}});
    }
}

std::vector<std::string> monitored_brands(const Json& document, std::string_view species) {
    const std::string wanted = folded(species);
    std::vector<std::string> out;
    if (document.is_array()) {
        for (const auto& e : document) {
            if (e.is_object()) {
                const std::string ferro = text::trim(text_of(e, "ferro"));
                // An entry without "especie" is passed to folded as empty text, so the species it
                // counts for is decided there.
                if (!ferro.empty() && folded(text_of(e, "especie")) == wanted) out.push_back(ferro);
            } else {
                add_brand(out, item_text(e));
            }
        }
    } else if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            if (!it.value().is_array() || folded(it.key()) != wanted) continue;
            for (const auto& e : it.value())
                add_brand(out, e.is_object() ? text::trim(text_of(e, "ferro")) : item_text(e));
            // The first matching key that holds a list settles the answer, even when that list is
            // empty; the keys are then not read as brands.
            return out;
        }
        // Reached when no key held a list for the species. The keys themselves are then the
        // brands: {"12": 3, "45": 1} gives "12" and "45", and the quantities go unused.
        if (wanted == "BOVINO")
            for (auto it = document.begin(); it != document.end(); ++it) add_brand(out, text::trim(it.key()));
    }
    return out;
}

Json ferros_monitorados(std::string_view species, const std::optional<std::string>& company_id) {
    const std::string key = server_misc::_normalize_species_key(species);
    std::vector<std::string> brands;
    if (auto doc = read_closed_brands(config::get_company_ferros_fechados_path(company_id), false))
        brands = monitored_brands(*doc, species.empty() ? std::string_view("Bovino") : species);
    // A missing file, an unreadable one and a document without brands for the species all end in
    // this shorter answer, which has no "resumo".
    if (brands.empty())
        return {{"species", key}, {"ferros", Json::array()}, {"tabela_rows", Json::array()}, {"message", kNoBrands}};

    std::vector<Item> items;
    // Without a record file the full answer is still sent, with empty lists and zero totals.
    if (auto record_file = config::get_csv_path(key, company_id)) items = items_for(brands, *record_file);
    Json list = Json::array(), rows = Json::array();
    double total = 0, machos = 0, femeas = 0;
    for (const auto& i : items) {
        list.push_back(item_json(i));
        rows.push_back(table_row(i));
        // Adds the item's own total, so the summary's total can differ from machos plus femeas
        // when the file's totals do.
        total += i.total;
        machos += i.machos;
        femeas += i.femeas;
    }
    return {{"species", key},
            {"total_ferros", items.size()},
            {"ferros_monitorados", list},
            {"ferros", list},
            {"tabela_headers", {"CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL"}},
            {"tabela_rows", rows},
            {"resumo",
             {{"total_animais", whole_or_decimal(total)},
              {"total_machos", whole_or_decimal(machos)},
              {"total_femeas", whole_or_decimal(femeas)}}}};
}

Json principal_ferros(const Json& document) {
    Json out = Json::array();
    if (document.is_array()) {
        for (const auto& e : document) {
            if (!e.is_object()) continue;
            // A missing quantity counts as 0, but one that is present and not whole drops the
            // entry. The contains test must come first, because indexing a const JSON object by an
            // absent key is not allowed.
            auto q = e.contains("quantidade") ? whole_quantity(e["quantidade"]) : std::optional<long long>(0);
            if (!q) continue;
            out.push_back({{"ferro", text_of(e, "ferro")}, {"quantidade", *q}});
        }
    } else if (document.is_object()) {
        // Values that are no whole quantity are skipped, so a species-to-list document such as
        // {"Bovino": ["12"]} gives an empty list here.
        for (auto it = document.begin(); it != document.end(); ++it)
            if (auto q = whole_quantity(it.value())) out.push_back({{"ferro", it.key()}, {"quantidade", *q}});
    }
    return {{"ferros", out}};
}

Json principal_ferros_fechados(const std::optional<std::string>& company_id) {
    auto doc = read_closed_brands(config::get_company_ferros_fechados_path(company_id), true);
    return principal_ferros(doc ? *doc : Json::object());
}

}  // namespace server::floor::tv_monitor
