#pragma once
// The OpenAPI 3 document of an application, generated from its route table:
// one operation per route listed in the schema, with its summary, path and
// query parameters, and the JSON body schema of routes that have one (shared
// under components/schemas by the schema's title).

#include "server/web/app.hpp"

namespace server::openapi {

Json field_schema(FieldType type);
Json document(const App& app);

}  // namespace server::openapi
