#pragma once
// The API documentation of the desktop's server: "/openapi.json" (the OpenAPI
// document of the route table), "/docs" (every route with a form to try it)
// and "/redoc" (the same reference, read-only). Self-contained pages: nothing
// is fetched from outside, so they work on a plant's network without internet.

#include "server/web/app.hpp"
#include "server/web/templates.hpp"

namespace server::docs {

// Registers the three routes; the document is built from `app`'s table at the
// first request, when every router has been included.
void register_routes(App& app, const TemplateRenderer& renderer);

// The documentation page of a document; `interactive` adds the forms.
std::string render_page(const Json& openapi_document, const TemplateRenderer& renderer, bool interactive);

}  // namespace server::docs
