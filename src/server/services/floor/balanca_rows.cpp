/*
 * Answers the two requests that write scale rows. An insert runs through the size caps, the
 * blank-row test and the brand check against the day's snapshot before the store writes it, and a
 * confirmed unknown brand then adds its animals to the day's extras. An update reads a row index
 * and the changed values, passes them to the store without a brand check, and picks the HTTP
 * status from the store's message. Both turn exceptions into a 500 reply.
 */
#include "server/services/floor/balanca_rows.hpp"

#include <cmath>

#include "core/text/text_utils.hpp"
#include "server/services/floor/ferros_dia.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::floor::balanca_rows {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("balanca");
    return l;
}

// kInvalid and kNotFound are reply texts and also the texts that update() compares with the
// store's messages. Rewording one of them here alone would turn a 400 or 404 answer into a 500.
constexpr const char* kInvalid = "Dados inválidos";
constexpr const char* kNotFound = "Registro não encontrado para atualização";
constexpr const char* kNotJson = "Corpo da requisição não é JSON válido";

Response reply(int status, bool success, const std::string& message) {
    return Response::json(status, {{"success", success}, {"message", message}});
}

// The text of the first of the keys whose text is not empty.
std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        auto it = row.find(k);
        if (it == row.end() || it->is_null()) continue;
        std::string t = database::cell_text(*it);
        if (!t.empty()) return t;
    }
    return "";
}

// Reads a number and drops its fraction: "12.7" gives 12 and "-3.9" gives -3. The 9.2e18 bound
// sits just under the largest long long, because casting a double outside that range is undefined;
// such numbers, infinities and unreadable text give nothing.
std::optional<long long> whole_of(std::string_view text) {
    auto v = text::parse_double(text);
    if (!v || !std::isfinite(*v) || std::fabs(*v) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(*v));
}

// A row within the caps (an object of at most 64 keys of at most 64 bytes, each
// value's stored text at most 1,000 bytes).
bool within_caps(const Json& row) {
    if (!row.is_object() || row.size() > kMaxKeys) return false;
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key().size() > kMaxKeyBytes) return false;
        if (database::cell_text(it.value()).size() > kMaxValueBytes) return false;
    }
    return true;
}

// A row with no value at all (an empty object, or only blanks) would be written
// as an empty line of the scale files, a lot of nothing nobody can correct.
bool holds_something(const Json& row) {
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!text::trim(database::cell_text(it.value())).empty()) return true;
    return false;
}

// The app sends true; a text "false" or "0" is no confirmation.
bool confirmed(const Json& row) {
    auto it = row.find("confirm_unknown_ferro");
    if (it == row.end()) return false;
    if (it->is_string()) {
        const std::string t = text::lower(text::trim(it->get<std::string>()));
        if (t == "false" || t == "0") return false;
    }
    return json_utils::truthy(*it);
}

// Result of the brand check. A default one lets the row go on, and at most one of the refusal and
// the extras is filled.
struct Check {
    std::optional<Response> refusal;  // the 409 for an unconfirmed unknown brand
    std::string extra_key;            // species key whose extras grow once the row is written
    long long extra = 0;
};

// The check never blocks a row on its own failure: without a snapshot, a base number, a species
// key or a listing for that species, the empty result lets the row through. Only a listed species
// that lacks the brand's base number leads to the refusal, or to the extras once the user has
// confirmed.
Check check_brand(const Json& row, const std::optional<std::string>& company_id) {
    Check out;
    try {
        const auto backup = ferros_dia::backup_do_dia(company_id);
        if (backup->animals.empty()) return out;  // no snapshot of the day: nothing to check against
        const std::string brand = first_text(row, {"FERRO", "LOTE"});
        const std::string especie = first_text(row, {"ESPÉCIE", "ESPECIE"});
        const std::string key = ferros_dia::_specie_key(especie);
        const auto base = ferros_dia::_base_number(brand);
        if (!base || key.empty()) return out;
        auto listed = backup->animals.find(key);
        if (listed == backup->animals.end() || listed->second.contains(*base)) return out;
        if (!confirmed(row)) {
            out.refusal = Response::json(409, {{"success", false},
                                               {"error", "ferro_nao_encontrado"},
                                               {"message", "Ferro " + brand + " não encontrado no backup de " +
                                                               especie + " do dia. Adicionar mesmo assim?"}});
            return out;
        }
        // Reached only for an unknown brand the user confirmed. The amounts are just noted here,
        // since the row is not stored yet.
        out.extra_key = key;
        out.extra = row_quantity(row);
    } catch (const std::exception& e) {
        log().warning(std::string("[ferros_backup] validação não aplicada: ") + e.what());
        // Starts again from an empty result, so an exception after the key was set leaves no
        // half-filled extras behind.
        out = Check{};
    }
    return out;
}

// "index" as a whole number: a JSON whole number or a text of one.
std::optional<long long> index_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return std::nullopt;  // beyond every row
    // A float counts only when it is whole: 3.0 is row 3, while 3.5 is refused instead of being
    // cut to 3, which would correct a row nobody named.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) return text::parse_int(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

long long row_quantity(const Json& row) {
    // Absent, null and empty values all read as "0", so a missing count adds nothing, whereas text
    // that is no number makes the sum below give 0.
    auto text_of = [&](const char* key) {
        auto it = row.find(key);
        std::string t = (it == row.end() || it->is_null()) ? "" : database::cell_text(*it);
        return t.empty() ? std::string("0") : t;
    };
    for (const char* key : {"TOTAL", "QUANTIDADE"}) {
        // "12,5" becomes "12.5" and then 12. "0,5" truncates to 0, so the next key is tried. A
        // negative number is returned as it is, and insert() adds only positive amounts to the
        // extras.
        auto q = whole_of(text::replace_all(text::trim(text_of(key)), ",", "."));
        if (q && *q != 0) return *q;
    }
    const std::string femeas = first_text(row, {"FÊMEAS"}).empty() ? text_of("FEMEAS") : text_of("FÊMEAS");
    auto machos = whole_of(text_of("MACHOS"));
    auto fem = whole_of(femeas);
    if (!machos || !fem) return 0;
    return *machos + *fem;
}

Response insert(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        auto row = json_utils::parse(body);
        if (!row) return reply(500, false, kNotJson);
        if (!within_caps(*row) || !holds_something(*row)) return reply(400, false, kInvalid);

        // Must come before the write: after a 409 the app sends the same row again, and a row
        // already stored would then be there twice.
        Check check = check_brand(*row, company_id);
        if (check.refusal) return *check.refusal;

        auto written = database::adicionar_balanca_entrada(*row, company_id);
        if (!written.ok) return reply(500, false, written.message);
        if (check.extra > 0) ferros_dia::somar_extra_confirmado(check.extra_key, check.extra, company_id);
        return reply(200, true, written.message);
    } catch (const std::exception& e) {
        return reply(500, false, e.what());
    }
}

Response update(std::string_view body, const std::optional<std::string>& company_id) {
    try {
        auto parsed = json_utils::parse(body);
        if (!parsed) return reply(500, false, kNotJson);
        if (!parsed->is_object()) return reply(400, false, kInvalid);
        auto index = parsed->find("index");
        auto data = parsed->find("data");
        if (index == parsed->end() || index->is_null() || data == parsed->end() || !data->is_object() || data->empty())
            return reply(400, false, kInvalid);
        // An index that is no whole number gets the same 404 as a row the store does not find, not
        // the 400 of a malformed body.
        auto at = index_of(*index);
        if (!at) return reply(404, false, kNotFound);

        auto r = database::corrigir_balanca_entrada(*at, *data, company_id);
        if (r.ok) return reply(200, true, r.message);
        if (r.message == kNotFound) return reply(404, false, r.message);
        if (r.message == kInvalid) return reply(400, false, r.message);
        return reply(500, false, r.message);
    } catch (const std::exception& e) {
        return reply(500, false, e.what());
    }
}

}  // namespace server::floor::balanca_rows
