#include "server/services/floor/tv_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

Json body_object(std::string_view body) {
    auto j = json_utils::parse(body);
    return j && j->is_object() ? *j : Json::object();
}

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
    if (f.size() > 2 && f.ends_with(".0")) f.resize(f.size() - 2);
    return f;
}

std::string item_text(const Json& v) {
    if (v.is_string()) return text::trim(v.get<std::string>());
    if (v.is_number()) return v.dump();
    return "";
}

void add_brand(std::vector<std::string>& out, const std::string& brand) {
    if (!brand.empty()) out.push_back(brand);
}

Json whole_or_decimal(double v) {
    if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<long long>(v);
    return v;
}

std::string whole_text(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

struct Columns {
    std::optional<std::size_t> ferro, curral, machos, femeas, total, marca;
};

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
    if (!c.ferro) c.ferro = ferro_like;
    return c;
}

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
    if (m && f && tot) {
        it.machos = *m;
        it.femeas = *f;
        it.total = *tot > 0 ? *tot : *m + *f;
    }
    return it;
}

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
    // One pass over the records, keeping the rows of monitored brands only;
    // then the items in the brands' order, each brand's rows in file order.
    std::unordered_map<std::string, std::vector<std::size_t>> rows_of;
    for (const auto& b : brands)
        if (std::string key = brand_key(b); !key.empty()) rows_of.try_emplace(std::move(key));
    for (std::size_t r = 0; r < t.row_count(); ++r)
        if (auto found = rows_of.find(brand_key(t.cell(r, *c.ferro))); found != rows_of.end())
            found->second.push_back(r);
    for (const auto& b : brands) {
        const std::string key = brand_key(b);
        auto found = rows_of.find(key);
        if (key.empty() || found == rows_of.end()) continue;
        for (std::size_t r : found->second) items.push_back(item_of(t, r, c, key));
    }
    return items;
}

// The answer is written as text: a TV asks for thousands of items every few
// seconds, and a JSON tree of them costs ten times the record file's read.
void put_string(std::string& out, std::string_view s) {
    const std::string fixed = text::is_valid_utf8(s) ? std::string() : text::latin1_to_utf8(s);
    if (!fixed.empty()) s = fixed;
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

void put_number(std::string& out, double v) { out += whole_or_decimal(v).dump(); }

void put_item(std::string& out, const Item& i) {
    out += "{\"ferro\":";
    put_string(out, i.ferro);
    out += ",\"curral\":";
    put_string(out, i.curral);
    out += ",\"machos\":";
    put_number(out, i.machos);
    out += ",\"femeas\":";
    put_number(out, i.femeas);
    out += ",\"total\":";
    put_number(out, i.total);
    out += ",\"marca\":";
    put_string(out, i.marca);
    out += '}';
}

void put_row(std::string& out, const Item& i) {
    auto count = [](double v) { return v == 0 ? std::string("-") : whole_text(v); };
    out += '[';
    for (const std::string& cell :
         {i.curral, i.ferro, count(i.machos), count(i.femeas), whole_text(i.total), i.marca}) {
        if (out.back() != '[') out += ',';
        put_string(out, cell);
    }
    out += ']';
}

template <class Put>
void put_list(std::string& out, const std::vector<Item>& items, Put put) {
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        put(out, items[k]);
    }
    out += ']';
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
    if (empty_is_object && text::trim(*text).empty()) return Json::object();
    auto doc = json_utils::parse(*text);
    if (!doc) {
        log().error("JSON inválido em " + file.filename().string());
        return std::nullopt;
    }
    return doc;
}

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
            if (cidade.empty()) return Response::json(400, {{"error", "Cidade obrigatória."}});
            if (text::utf8_length(cidade) > kMaxCityChars) return Response::json(400, {{"error", "Cidade inválida."}});
        }
        const std::string city_key = utils::normalize_city_name(text::upper(cidade));
        Json written;
        try {
            written = server_misc::_update_carros_fechados_tv(
                [&](Json& data) {
                    Json& cities = data[key];
                    if (!cities.is_object()) cities = Json::object();
                    if (action == "clear") cities = Json::object();
                    else if (action == "remove") cities.erase(city_key);
                    else if (!city_key.empty()) {
                        if (!cities.contains(city_key) && cities.size() >= kMaxCities)
                            throw CityRefusal{"Cidade inválida."};
                        cities[city_key] = cidade;
                    }
                },
                company_id);
        } catch (const CityRefusal& r) {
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
            return out;
        }
        if (wanted == "BOVINO")
            for (auto it = document.begin(); it != document.end(); ++it) add_brand(out, text::trim(it.key()));
    }
    return out;
}

std::string ferros_monitorados_text(std::string_view species, const std::optional<std::string>& company_id) {
    const std::string key = server_misc::_normalize_species_key(species);
    std::vector<std::string> brands;
    if (auto doc = read_closed_brands(config::get_company_ferros_fechados_path(company_id), false))
        brands = monitored_brands(*doc, species.empty() ? std::string_view("Bovino") : species);
    if (brands.empty())
        return Json{{"species", key}, {"ferros", Json::array()}, {"tabela_rows", Json::array()}, {"message", kNoBrands}}
            .dump(-1, ' ', false, Json::error_handler_t::replace);

    std::vector<Item> items;
    if (auto record_file = config::get_csv_path(key, company_id)) items = items_for(brands, *record_file);
    double total = 0, machos = 0, femeas = 0;
    for (const auto& i : items) {
        total += i.total;
        machos += i.machos;
        femeas += i.femeas;
    }
    std::string list;
    list.reserve(items.size() * 96);
    put_list(list, items, put_item);
    std::string out;
    out.reserve(list.size() * 3 + 512);
    out += "{\"species\":";
    put_string(out, key);
    out += ",\"total_ferros\":" + std::to_string(items.size());
    out += ",\"ferros_monitorados\":" + list;
    out += ",\"ferros\":" + list;
    out += ",\"tabela_headers\":[\"CURRAL\",\"FERRO\",\"MACHOS\",\"FÊMEAS\",\"TOTAL\"],\"tabela_rows\":";
    put_list(out, items, put_row);
    out += ",\"resumo\":{\"total_animais\":";
    put_number(out, total);
    out += ",\"total_machos\":";
    put_number(out, machos);
    out += ",\"total_femeas\":";
    put_number(out, femeas);
    out += "}}";
    return out;
}

Json ferros_monitorados(std::string_view species, const std::optional<std::string>& company_id) {
    return Json::parse(ferros_monitorados_text(species, company_id));
}

Json principal_ferros(const Json& document) {
    Json out = Json::array();
    if (document.is_array()) {
        for (const auto& e : document) {
            if (!e.is_object()) continue;
            auto q = e.contains("quantidade") ? whole_quantity(e["quantidade"]) : std::optional<long long>(0);
            if (!q) continue;
            out.push_back({{"ferro", text_of(e, "ferro")}, {"quantidade", *q}});
        }
    } else if (document.is_object()) {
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
