/*
 * Gives paired desktops the model catalogue: the list, a zip package and an image. Each handler
 * checks the company token before its try block, so a refusal leaves as it was thrown and is not
 * turned into a 500. Where a model is named, its key is validated before it reaches the store.
 */
#include "server/routes/desktop_models.hpp"

#include "models/model_store.hpp"
#include "server/services/company_access.hpp"

namespace server::routes::desktop_models {

namespace {

namespace ms = model_store;

Response error(int status, const std::string& text) { return Response::json(status, {{"error", text}}); }

// The key of the path, or nothing when it is no single safe segment.
std::optional<std::string> model_key(const Request& request) {
    std::string key = request.path_param("folder").value_or("");
    // A missing path parameter is tested as empty text, so the validity check decides that case
    // too.
    if (!ms::is_valid_model_key(key)) return std::nullopt;
    return key;
}

Response list(Request& request) {
    company_access::require_company_token(request, std::nullopt);
    try {
        return Response::json(200, ms::list_models());
    } catch (const std::exception& e) {
        // The empty list is sent along with the error, so a client that reads "models" finds an
        // array in both cases.
        return Response::json(500, {{"models", Json::array()}, {"error", e.what()}});
    }
}

Response download(Request& request) {
    company_access::require_company_token(request, std::nullopt);
    const auto key = model_key(request);
    if (!key) return error(400, "Modelo invalido");
    try {
        auto package = ms::build_model_package(*key);
        // The store reports expected failures through the package's status and text; exceptions
        // are handled separately below and become 500.
        if (package.status != 200) return error(package.status, package.error);
        Response r = Response::text(200, std::move(package.zip), "application/zip");
        // The key goes into a quoted header value and must have passed model_key first. A key
        // "abc" is offered as "abc.zip".
        r.set_header("Content-Disposition", "attachment; filename=\"" + *key + ".zip\"");
        return r;
    } catch (const std::exception& e) {
        return error(500, e.what());
    }
}

Response image(Request& request) {
    company_access::require_company_token(request, std::nullopt);
    const auto key = model_key(request);
    if (!key) return error(400, "Modelo invalido");
    try {
        auto r2 = ms::_get_r2();
        // Checked before the dereference in the next call, which needs a configured store.
        if (!r2) return error(500, "R2 nao configurado");
        const auto found = ms::read_catalogue_image(*r2, *key);
        using O = ms::CatalogueImage::Outcome;
        // Found is the one listed outcome that goes past the switch, so the bytes and the name are
        // used only when an image was read. A new outcome needs its own case, since without one it
        // would fall through to the 200 answer.
        switch (found.outcome) {
            case O::NoModel: return error(404, "Modelo não encontrado");
            case O::NoImage: return error(404, "Imagem não encontrada");
            case O::BadMetadata: return error(500, found.error);
            case O::Found: break;
        }
        // The content type is derived from the image's stored name, not from its bytes.
        return Response::text(200, found.bytes, ms::image_content_type(found.name));
    } catch (const std::exception& e) {
        return error(500, e.what());
    }
}

}  // namespace

void register_routes(App& app) {
    const std::string tag = "desktop";
    app.get("/api/desktop/models", list, {.summary = "Modelos da central (desktop)", .tag = tag});
    app.get("/api/desktop/models/{folder}/download", download, {.summary = "Pacote do modelo (desktop)", .tag = tag});
    app.get("/api/desktop/models/{folder}/image", image, {.summary = "Imagem do modelo (desktop)", .tag = tag});
}

}  // namespace server::routes::desktop_models
