#pragma once
// Request checking before a route runs: the JSON body against the route's body
// schema and the query against its query fields. Every bad field becomes one
// entry of the 422 answer {"detail": [{"type", "loc", "msg", "input"}, ...]},
// so a client sees all its mistakes at once.

#include <optional>
#include <string_view>
#include <vector>

#include "server/web/app.hpp"

namespace server::validation {

// Converts one value to the field's type the lenient way ("12" is an integer,
// "true" a boolean); nothing, with the error entry appended, when it cannot.
std::optional<Json> convert(const Json& value, FieldType type, const Json& loc, Json& errors);

// Checks an object against fields: the checked object (fields converted,
// defaults filled, other keys kept as they came) and the errors found.
Json check_object(const Json& input, const std::vector<Field>& fields, std::string_view location, Json& errors);

// Checks the request against the route's description; on success the checked
// body lands in request.json_body and the query in request.query_values.
// Answers the 422 to send when something is wrong.
std::optional<Response> check_request(Request& request, const RouteDoc& doc);

Response error_response(const Json& errors);

}  // namespace server::validation
