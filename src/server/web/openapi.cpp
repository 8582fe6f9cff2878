/*
 * Builds an OpenAPI 3.1 description of an application from its route table. Each route marked for
 * the schema becomes one operation: its path pattern yields the path parameters, its documentation
 * the query parameters and request body. Titled body schemas are gathered on the way and
 * referenced by name, and the shared validation error schemas are added after the loop if some
 * operation refers to them.
 */
#include "server/web/openapi.hpp"

#include <cctype>

#include "core/text/text_utils.hpp"

namespace server::openapi {

namespace {

// "/a/{name:path}" -> "/a/{name}", and the path parameter names.
std::pair<std::string, std::vector<std::string>> openapi_path(const std::string& path) {
    std::string out;
    std::vector<std::string> names;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            size_t close = path.find('}', i);
            if (close == std::string::npos) break;
            std::string inner = path.substr(i + 1, close - i - 1);
            // Cuts the converter off: "name:path" becomes "name". Without a colon find() returns
            // npos and substr keeps the whole name.
            inner = inner.substr(0, inner.find(':'));
            names.push_back(inner);
            out += "{" + inner + "}";
            i = close + 1;
        } else {
            out.push_back(path[i++]);
        }
    }
    return {out, names};
}

Json object_schema(const BodySchema& body) {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : body.fields) {
        Json s = field_schema(f.type);
        s["title"] = f.name;
        if (!f.description.empty()) s["description"] = f.description;
        // A null default stands for no default, and a max_length of 0 for no limit; neither is
        // written.
        if (!f.default_value.is_null()) s["default"] = f.default_value;
        if (f.max_length) s["maxLength"] = f.max_length;
        props[f.name] = s;
        if (f.required) required.push_back(f.name);
    }
    Json schema = {{"type", "object"}, {"properties", props}};
    if (!required.empty()) schema["required"] = required;
    if (!body.title.empty()) schema["title"] = body.title;
    return schema;
}

std::string operation_id(const RouteInfo& r) {
    std::string id = text::lower(r.method) + "_";
    // "GET" with "/api/x/{id}" gives "get__api_x__id_". The cast is needed because isalnum is
    // undefined for negative char values, which bytes above 127 can be.
    for (char c : r.path) id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return id;
}

}  // namespace

Json field_schema(FieldType type) {
    switch (type) {
        case FieldType::String: return {{"type", "string"}};
        case FieldType::Integer: return {{"type", "integer"}};
        case FieldType::Number: return {{"type", "number"}};
        case FieldType::Boolean: return {{"type", "boolean"}};
        case FieldType::Array: return {{"type", "array"}, {"items", Json::object()}};
        case FieldType::Object: return {{"type", "object"}};
        // An empty schema puts no constraint on the value, as with the array items above.
        case FieldType::Any: return Json::object();
    }
    return Json::object();
}

Json document(const App& app) {
    Json paths = Json::object();
    Json schemas = Json::object();
    bool any_validation = false;
    for (const auto& r : app.routes()) {
        if (!r.doc.in_schema) continue;
        auto [path, names] = openapi_path(r.path);
        Json op = Json::object();
        if (!r.doc.tag.empty()) op["tags"] = Json::array({r.doc.tag});
        op["summary"] = r.doc.summary.empty() ? r.method + " " + path : r.doc.summary;
        op["operationId"] = operation_id(r);
        Json params = Json::array();
        // OpenAPI demands that path parameters be marked required. They are all described as
        // strings, whatever converter the pattern names.
        for (const auto& n : names)
            params.push_back({{"name", n}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        for (const auto& q : r.doc.query) {
            Json p = {{"name", q.name}, {"in", "query"}, {"required", q.required}, {"schema", field_schema(q.type)}};
            if (q.max_length) p["schema"]["maxLength"] = q.max_length;
            if (!q.description.empty()) p["description"] = q.description;
            params.push_back(p);
        }
        if (!params.empty()) op["parameters"] = params;
        if (r.doc.body) {
            Json schema = object_schema(*r.doc.body);
            Json ref = schema;
            // A titled body is stored once under components and referenced from the operation; an
            // untitled one is written in place. A later body with the same title replaces the
            // earlier schema, so one title must stand for one shape.
            if (!r.doc.body->title.empty()) {
                schemas[r.doc.body->title] = schema;
                ref = {{"$ref", "#/components/schemas/" + r.doc.body->title}};
            }
            op["requestBody"] = {{"content", {{"application/json", {{"schema", ref}}}}},
                                 {"required", r.doc.body->required}};
        }
        Json responses = {{"200", {{"description", "Successful Response"}}}};
        // Only routes that take some input (a body, query or path parameters) can answer 422. The
        // flag makes sure the schema referenced here is added below.
        if (r.doc.body || !r.doc.query.empty() || !names.empty()) {
            responses["422"] = {{"description", "Validation Error"},
                                {"content",
                                 {{"application/json",
                                   {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
            any_validation = true;
        }
        op["responses"] = responses;
        // Methods on one path gather under the same entry. The converter is already gone from the
        // key, so "/a/{name}" and "/a/{name:path}" share it, and for the same method the later
        // route wins.
        paths[path][text::lower(r.method)] = op;
    }
    // Written after the route bodies, so these two names are reserved: a body titled
    // "ValidationError" would be replaced here whenever the flag is set.
    if (any_validation) {
        schemas["ValidationError"] = {
            {"title", "ValidationError"},
            {"type", "object"},
            {"properties",
             {{"loc", {{"title", "Location"}, {"type", "array"}, {"items", Json::object()}}},
              {"msg", {{"title", "Message"}, {"type", "string"}}},
              {"type", {{"title", "Error Type"}, {"type", "string"}}}}},
            {"required", {"loc", "msg", "type"}}};
        schemas["HTTPValidationError"] = {
            {"title", "HTTPValidationError"},
            {"type", "object"},
            {"properties",
             {{"detail",
               {{"title", "Detail"}, {"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationError"}}}}}}}};
    }
    Json doc = {{"openapi", "3.1.0"},
                {"info",
                 {{"title", app.info().title}, {"description", app.info().description}, {"version", app.info().version}}},
                {"paths", paths}};
    // Left out when no schema was gathered, in which case no operation holds a reference into it.
    if (!schemas.empty()) doc["components"] = {{"schemas", schemas}};
    return doc;
}

}  // namespace server::openapi
