/*
 * Turns the route table into three answers: the OpenAPI document as JSON, a page with a form for
 * each operation, and the same page without forms. Registration only installs the handlers; the
 * first request to reach one of them builds the document and renders both pages from it, and later
 * requests read the stored results. Rendering flattens the document into the values of a single
 * HTML template, with small helpers that turn its schemas into labels and sample bodies. The
 * shared cache is filled once and only read afterwards, so concurrent requests need no further
 * lock.
 */
#include "server/web/docs.hpp"

#include <memory>
#include <mutex>

#include "core/text/text_utils.hpp"
#include "server/web/openapi.hpp"

namespace server::docs {

namespace {

// One template serves both pages: INTERACTIVE brings in the forms, the script and the link to the
// reference, REFERENCE only the link back to the forms. The names in double braces must match the
// keys set in render_page. In the script, a path input replaces "{name}" in the form's data-path,
// so for "/api/x/{id}" with 7 typed the request goes to "/api/x/7"; query inputs left empty are
// not sent at all, and a blank body is sent as no body.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}} — {{PAGE}}</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;background:#f6f7f9;color:#1d2330}
header{background:#1f3b57;color:#fff;padding:18px 24px}
header h1{margin:0 0 4px;font-size:1.5em}
header a{color:#cfe3ff}
main{max-width:1100px;margin:0 auto;padding:16px}
details.op{background:#fff;border:1px solid #d8dde5;border-radius:6px;margin:8px 0}
details.op>summary{cursor:pointer;padding:10px 12px;list-style:none}
.metodo{display:inline-block;min-width:64px;text-align:center;font-weight:700;border-radius:4px;padding:2px 6px;color:#fff;font-size:.85em}
.get{background:#2f7ed8}.post{background:#2e9d58}.put{background:#c98a14}.delete{background:#c43d3d}.outro{background:#6b7280}
.resumo{color:#4b5563;margin-left:8px}
.corpo{padding:0 14px 14px}
table{border-collapse:collapse;width:100%;margin:6px 0}
th,td{border-bottom:1px solid #e5e7eb;text-align:left;padding:4px 6px;font-size:.9em}
pre{background:#0f172a;color:#e2e8f0;padding:10px;border-radius:4px;overflow:auto;font-size:.85em}
textarea{width:100%;min-height:90px;font-family:monospace}
input{padding:3px 6px}
button{background:#1f3b57;color:#fff;border:0;border-radius:4px;padding:6px 14px;cursor:pointer}
</style>
</head>
<body>
<header>
<h1>{{TITLE}}</h1>
<div>versão {{VERSION}} · <a href="/openapi.json">openapi.json</a>{{#INTERACTIVE}} · <a href="/redoc">referência</a>{{/INTERACTIVE}}{{#REFERENCE}} · <a href="/docs">testar as rotas</a>{{/REFERENCE}}</div>
<p>{{DESCRIPTION}}</p>
</header>
<main>
{{#OPERATION}}
<details class="op"{{#OPEN}} open{{/OPEN}}>
<summary><span class="metodo {{METHOD_CLASS}}">{{METHOD}}</span> <code>{{PATH}}</code> <span class="resumo">{{SUMMARY}}</span></summary>
<div class="corpo">
{{#HAS_PARAMS}}
<h4>Parâmetros</h4>
<table><tr><th>Nome</th><th>Onde</th><th>Tipo</th><th>Obrigatório</th></tr>
{{#PARAM}}<tr><td><code>{{NAME}}</code></td><td>{{IN}}</td><td>{{TYPE}}</td><td>{{#REQUIRED}}sim{{/REQUIRED}}{{#OPTIONAL}}não{{/OPTIONAL}}</td></tr>
{{/PARAM}}</table>
{{/HAS_PARAMS}}
{{#HAS_BODY}}
<h4>Corpo (JSON)</h4>
<pre>{{BODY_SCHEMA}}</pre>
{{/HAS_BODY}}
{{#INTERACTIVE}}
<form class="testar" data-method="{{METHOD}}" data-path="{{PATH}}">
{{#PARAM}}<label>{{NAME}} <input name="{{NAME}}" data-in="{{IN}}"></label> {{/PARAM}}
{{#HAS_BODY}}<textarea name="corpo">{{BODY_EXAMPLE}}</textarea>{{/HAS_BODY}}
<p><button type="submit">Enviar</button></p>
<pre class="resposta"></pre>
</form>
{{/INTERACTIVE}}
</div>
</details>
{{/OPERATION}}
</main>
{{#INTERACTIVE}}
<script>
document.querySelectorAll('form.testar').forEach(function (f) {
  f.addEventListener('submit', async function (ev) {
    ev.preventDefault();
    var path = f.dataset.path;
    f.querySelectorAll('input[data-in="path"]').forEach(function (i) {
      path = path.replace('{' + i.name + '}', encodeURIComponent(i.value));
    });
    var q = new URLSearchParams();
    f.querySelectorAll('input[data-in="query"]').forEach(function (i) { if (i.value !== '') q.append(i.name, i.value); });
    if (q.toString()) path += '?' + q.toString();
    var opts = {method: f.dataset.method, headers: {}};
    var corpo = f.querySelector('textarea');
    if (corpo && corpo.value.trim() !== '') { opts.body = corpo.value; opts.headers['Content-Type'] = 'application/json'; }
    var saida = f.querySelector('pre.resposta');
    try {
      var r = await fetch(path, opts);
      saida.textContent = r.status + ' ' + r.statusText + '\n\n' + await r.text();
    } catch (e) {
      saida.textContent = 'Falha: ' + e;
    }
  });
});
</script>
{{/INTERACTIVE}}
</body>
</html>
)HTML";

// A schema may have no "type", or one that is not a plain string; both get the label "qualquer",
// which example_of then treats like text.
std::string type_label(const Json& schema) {
    if (schema.contains("type") && schema["type"].is_string()) return schema["type"].get<std::string>();
    return "qualquer";
}

// Builds the text that a form's body box starts with, one value for each property. A schema
// without "properties" gives {}. Only the first level is filled in: a nested object becomes {} and
// an array [].
Json example_of(const Json& schema) {
    Json out = Json::object();
    if (!schema.contains("properties")) return out;
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
        const Json& p = it.value();
        // A declared default wins over the type, even when it is null. For example {"n": {"type":
        // "integer", "default": 5}, "texto": {"type": "string"}} gives {"n": 5, "texto": ""}.
        if (p.contains("default")) out[it.key()] = p["default"];
        else if (type_label(p) == "integer" || type_label(p) == "number") out[it.key()] = 0;
        else if (type_label(p) == "boolean") out[it.key()] = false;
        else if (type_label(p) == "array") out[it.key()] = Json::array();
        else if (type_label(p) == "object") out[it.key()] = Json::object();
        else out[it.key()] = "";
    }
    return out;
}

// Follows one level of "$ref" so that the page shows the fields and not just the reference.
// "#/components/schemas/Observacao" loses its 21-character prefix and "Observacao" is looked up in
// the document. A reference of another form, or to a name that is not there, comes back unchanged,
// and example_of then gives {} for it.
Json resolve_ref(const Json& doc, const Json& schema) {
    if (!schema.contains("$ref")) return schema;
    std::string ref = schema["$ref"].get<std::string>();
    const std::string prefix = "#/components/schemas/";
    if (!ref.starts_with(prefix)) return schema;
    auto name = ref.substr(prefix.size());
    if (doc.contains("components") && doc["components"]["schemas"].contains(name)) return doc["components"]["schemas"][name];
    return schema;
}

}  // namespace

// Makes one entry for each path and method, then hands them all to the template as OPERATION. The
// document must have "paths" and "info", because they are read with [] from a const Json, which
// cannot add a missing key.
std::string render_page(const Json& doc, const TemplateRenderer& renderer, bool interactive) {
    Json ops = Json::array();
    for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
        for (auto m = p.value().begin(); m != p.value().end(); ++m) {
            const Json& op = m.value();
            std::string method = text::upper(m.key());
            std::string cls = text::lower(m.key());
            // The class picks the badge colour in the style sheet, which has rules for these four
            // methods; another one, such as "patch", takes the grey "outro".
            if (cls != "get" && cls != "post" && cls != "put" && cls != "delete") cls = "outro";
            // INTERACTIVE is set here as well as in the page's context because the template tests
            // it both inside and outside an operation. OPEN is its opposite: the reference starts
            // with every operation unfolded, the page with forms starts with them folded.
            Json o = {{"METHOD", method}, {"METHOD_CLASS", cls}, {"PATH", p.key()},
                      {"SUMMARY", json_utils::get_text(op, "summary")}, {"OPEN", !interactive},
                      {"INTERACTIVE", interactive}};
            Json params = Json::array();
            if (op.contains("parameters")) {
                for (const auto& par : op["parameters"]) {
                    // The template has a separate section for "sim" and for "não", so both flags
                    // are set and exactly one of them is true.
                    bool req = par.value("required", false);
                    params.push_back({{"NAME", par.value("name", "")}, {"IN", par.value("in", "")},
                                      {"TYPE", type_label(par.value("schema", Json::object()))},
                                      {"REQUIRED", req}, {"OPTIONAL", !req}});
                }
            }
            // HAS_PARAMS guards the table's heading row, so an operation without parameters shows
            // no empty table. PARAM feeds both that table and the inputs of the form.
            if (!params.empty()) {
                o["HAS_PARAMS"] = true;
                o["PARAM"] = params;
            }
            if (op.contains("requestBody")) {
                // The reference is resolved before use because the same schema is both printed and
                // turned into the sample body. A request body is expected to describe
                // "application/json" content.
                Json schema = resolve_ref(doc, op["requestBody"]["content"]["application/json"]["schema"]);
                o["HAS_BODY"] = true;
                o["BODY_SCHEMA"] = json_utils::dumps_indented(schema, 2);
                o["BODY_EXAMPLE"] = json_utils::dumps_indented(example_of(schema), 2);
            }
            ops.push_back(o);
        }
    }
    Json context = {{"TITLE", doc["info"].value("title", "")},
                    {"VERSION", doc["info"].value("version", "")},
                    {"DESCRIPTION", doc["info"].value("description", "")},
                    {"PAGE", interactive ? "documentação" : "referência"},
                    {"INTERACTIVE", interactive},
                    {"REFERENCE", !interactive},
                    {"OPERATION", ops}};
    // When the renderer gives no result the page is an empty string, and the handlers still answer
    // it with 200.
    return renderer.render_text("api-docs", kPage, context).value_or("");
}

// Both arguments are kept by address in the handlers, so they must outlive them, and the App must
// stay where it is: handlers in a moved or copied App would still point at the old one.
void register_routes(App& app, const TemplateRenderer& renderer) {
    struct Cache {
        std::once_flag once;
        Json document;
        std::string docs_page, reference_page;
    };
    // The three handlers each hold a copy of `ready`, and with it a share of this cache, which
    // lives as long as one of them does.
    auto cache = std::make_shared<Cache>();
    const App* owner = &app;
    const TemplateRenderer* pages = &renderer;
    auto ready = [cache, owner, pages]() -> const Cache& {
        // Requests that arrive during the first build wait here until it ends. If the build
        // throws, the flag stays unset and the next request tries again. Once it succeeds the
        // result is final: a route added later does not appear until the process restarts.
        std::call_once(cache->once, [&] {
            cache->document = openapi::document(*owner);
            cache->docs_page = render_page(cache->document, *pages, true);
            cache->reference_page = render_page(cache->document, *pages, false);
        });
        return *cache;
    };
    // in_schema = false keeps these three routes out of the document they serve.
    app.get("/openapi.json", [ready](Request&) { return Response::json(200, ready().document); }, {.in_schema = false});
    app.get("/docs", [ready](Request&) { return Response::html(200, ready().docs_page); }, {.in_schema = false});
    app.get("/redoc", [ready](Request&) { return Response::html(200, ready().reference_page); }, {.in_schema = false});
}

}  // namespace server::docs
