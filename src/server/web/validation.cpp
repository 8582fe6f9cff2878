/*
 * Checks the query and the JSON body of a request against a route's field lists and puts the
 * converted values back into the request. check_request runs both through check_object, which
 * calls convert for each field present. One errors array travels by reference through all of them
 * and collects every failure, and its being empty at the end is the sole sign of success. Results
 * are stored before that test, so they count only when no answer comes back.
 */
#include "server/web/validation.hpp"

#include <cmath>

#include "core/text/text_utils.hpp"

namespace server::validation {

namespace {

void add_error(Json& errors, const char* type, const Json& loc, const char* msg, const Json& input) {
    errors.push_back({{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}});
}

// Works on a copy, so the base location can serve every field: ["body"] with "age" gives ["body",
// "age"].
Json loc_with(const Json& loc, const std::string& name) {
    Json out = loc;
    out.push_back(name);
    return out;
}

// Case and surrounding blanks do not matter: " Yes " is true. A word outside both lists gives
// nothing, which convert reports as bool_parsing.
std::optional<bool> bool_from_text(std::string_view s) {
    std::string v = text::lower(text::trim(s));
    for (const char* t : {"1", "on", "t", "true", "y", "yes"})
        if (v == t) return true;
    for (const char* f : {"0", "off", "f", "false", "n", "no"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

// Each failing branch appends exactly one entry and returns nothing, so a caller needs no message
// of its own. A value that already fits comes back as it is.
std::optional<Json> convert(const Json& value, FieldType type, const Json& loc, Json& errors) {
    switch (type) {
        case FieldType::Any: return value;
        case FieldType::String:
            if (value.is_string()) return value;
            add_error(errors, "string_type", loc, "Input should be a valid string", value);
            return std::nullopt;
        case FieldType::Integer:
            // A JSON boolean is not a number to the library, so true passes all the number and
            // string tests and ends at int_type.
            if (value.is_number_integer()) return value;
            if (value.is_number_float()) {
                double d = value.get<double>();
                // 12.0 becomes 12 and 12.5 is refused. The bound stays below 2^53, about 9.007e15,
                // up to which a double holds every whole number exactly; the finite test also
                // comes before the cast, which is undefined for infinity or NaN.
                if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return Json(static_cast<long long>(d));
                add_error(errors, "int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                          value);
                return std::nullopt;
            }
            if (value.is_string()) {
                if (auto n = text::parse_int(value.get<std::string>())) return Json(*n);
                add_error(errors, "int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                          value);
                return std::nullopt;
            }
            add_error(errors, "int_type", loc, "Input should be a valid integer", value);
            return std::nullopt;
        case FieldType::Number:
            if (value.is_number() && !value.is_boolean()) return value;
            if (value.is_string()) {
                // The finite test also turns away a text that parses to infinity or NaN, neither
                // of which JSON can carry.
                if (auto d = text::parse_double(value.get<std::string>()); d && std::isfinite(*d)) return Json(*d);
                add_error(errors, "float_parsing", loc, "Input should be a valid number, unable to parse string as a number",
                          value);
                return std::nullopt;
            }
            add_error(errors, "float_type", loc, "Input should be a valid number", value);
            return std::nullopt;
        case FieldType::Boolean:
            if (value.is_boolean()) return value;
            // The numbers 0 and 1 are taken as booleans; 2, or 1.0, which is stored as a float,
            // falls through to bool_type.
            if (value.is_number_integer() && (value.get<long long>() == 0 || value.get<long long>() == 1))
                return Json(value.get<long long>() == 1);
            if (value.is_string()) {
                if (auto b = bool_from_text(value.get<std::string>())) return Json(*b);
                add_error(errors, "bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
                return std::nullopt;
            }
            add_error(errors, "bool_type", loc, "Input should be a valid boolean", value);
            return std::nullopt;
        case FieldType::Array:
            if (value.is_array()) return value;
            add_error(errors, "list_type", loc, "Input should be a valid list", value);
            return std::nullopt;
        case FieldType::Object:
            if (value.is_object()) return value;
            add_error(errors, "dict_type", loc, "Input should be a valid dictionary", value);
            return std::nullopt;
    }
    return std::nullopt;
}

Json check_object(const Json& input, const std::vector<Field>& fields, std::string_view location, Json& errors) {
    // Starting from a copy keeps the keys no field names. It also leaves the raw value in place
    // for a field that fails, so the result is fit for use only when no error was added.
    Json out = input;
    const Json base = Json::array({std::string(location)});
    for (const auto& f : fields) {
        const Json loc = loc_with(base, f.name);
        auto it = input.find(f.name);
        if (it == input.end()) {
            // A missing field has no value to show, so the entry carries the whole object as its
            // input.
            if (f.required) add_error(errors, "missing", loc, "Field required", input);
            else if (!f.default_value.is_null()) out[f.name] = f.default_value;
            continue;
        }
        // An optional field given as null stays null in the copy and does not take the default,
        // which is for absent keys.
        if (it->is_null() && !f.required) continue;
        auto v = convert(*it, f.type, loc, errors);
        if (!v) continue;
        // A max_length of 0 sets no limit. The length is taken in UTF-8 characters after
        // conversion: "ação" counts 4, not its 6 bytes.
        if (f.max_length && v->is_string() && text::utf8_length(v->get_ref<const std::string&>()) > f.max_length) {
            errors.push_back({{"type", "string_too_long"},
                              {"loc", loc},
                              {"msg", "String should have at most " + std::to_string(f.max_length) + " characters"},
                              {"input", *it},
                              {"ctx", {{"max_length", f.max_length}}}});
            continue;
        }
        out[f.name] = *v;
    }
    return out;
}

std::optional<Response> check_request(Request& request, const RouteDoc& doc) {
    Json errors = Json::array();

    if (!doc.query.empty()) {
        // Rebuilds the query as an object holding declared names alone, so an undeclared parameter
        // never reaches query_values.
        Json given = Json::object();
        for (const auto& [k, v] : request.query_params()) {
            for (const auto& f : doc.query) {
                if (f.name != k) continue;
                // A list field gathers all its repeats, while any other field keeps its first
                // value: "a=1&a=2" gives ["1", "2"] or "1". A single value thus still passes the
                // list check.
                if (f.type == FieldType::Array) given[k].push_back(v);
                else if (!given.contains(k)) given[k] = v;
            }
        }
        request.query_values = check_object(given, doc.query, "query", errors);
    }

    if (doc.body) {
        const bool empty = text::trim(request.body).empty();
        if (empty) {
            if (doc.body->required) {
                add_error(errors, "missing", Json::array({"body"}), "Field required", nullptr);
            } else {
                // An optional body that is blank is checked as an empty object, so its defaults
                // are filled in and its required fields are still reported.
                request.json_body = check_object(Json::object(), doc.body->fields, "body", errors);
            }
        } else if (auto parsed = request.json(); !parsed) {
            errors.push_back({{"type", "json_invalid"},
                              {"loc", Json::array({"body", 0})},
                              {"msg", "JSON decode error"},
                              {"input", Json::object()},
                              {"ctx", {{"error", "Expecting value"}}}});
        } else if (!parsed->is_object()) {
            // Valid JSON that is no object, such as [1], stops here, because check_object looks
            // fields up by name.
            add_error(errors, "model_attributes_type", Json::array({"body"}),
                      "Input should be a valid dictionary or object to extract fields from", *parsed);
        } else {
            request.json_body = check_object(*parsed, doc.body->fields, "body", errors);
        }
    }

    if (errors.empty()) return std::nullopt;
    return error_response(errors);
}

Response error_response(const Json& errors) { return Response::json(422, {{"detail", errors}}); }

}  // namespace server::validation
