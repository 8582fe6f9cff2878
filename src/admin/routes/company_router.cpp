/*
 * Answers the company panel's catalogue and password calls. A handler first settles who is asking,
 * by panel session or, for the desktop sync, by API token; the password writes from the panel then
 * test the request's origin before the body is read. The password handlers turn input into hashes
 * and hand them to change_company, the one place here that writes, which checks and updates the
 * database row and the registry file together and then drops the cached registry. Refusals leave
 * as ApiError with the status to send. The handlers share no state except the logger.
 */
#include "admin/routes/company_router.hpp"

#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "core/config/company_context.hpp"
#include "core/text/text_utils.hpp"
#include "models/model_store.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace admin::routes::company_router {

namespace {

namespace ms = model_store;
namespace ca = server::company_access;
namespace db = server::db_auth;
using server::ApiError;
using server::Request;
using server::Response;

const server::structured_logging::StructuredLogger& logger() {
    static const server::structured_logging::StructuredLogger log("company_router");
    return log;
}

// Any exception from the canonicaliser becomes "", so callers must test for an empty id instead of
// catching.
std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// The company of a panel session; a web-app session, a token or nothing
// opens none of these routes.
std::optional<std::string> _company_id_from_request(const Request& request) {
    // A session lookup that throws counts as no session: the caller then answers 401, not 500.
    try {
        if (auto s = server::session_store::get_session_from_request(request); s && s->panel) {
            const std::string id = canon(s->company_id);
            if (!id.empty()) return id;
        }
    } catch (...) {}
    return std::nullopt;
}

// Throws when there is no panel session, so a handler that gets past this call holds a non-empty
// canonical id.
std::string panel_company(const Request& request, const char* refusal) {
    auto id = _company_id_from_request(request);
    if (!id) throw ApiError(401, refusal);
    return *id;
}

// The panel's writes ride on its cookie: another site's page must not make them.
void refuse_foreign_page(const Request& request) {
    // Only an origin judged Foreign is refused here; the other results go on to the handler.
    if (admin::services::admin_auth::request_origin(request) == admin::services::admin_auth::RequestOrigin::Foreign)
        throw ApiError(403, "Origem da requisição não permitida");
}

// A body that is not JSON, or is JSON but not an object, reads as {}. The field readers then see
// missing fields: for update_password a body of [1] ends in the 400 for unfilled fields, not in a
// parse error.
Json body_of(const Request& r) {
    auto parsed = json_utils::parse(r.body);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Missing and null both read as "", which callers take as not given. Another type is refused and
// never converted: 1234 without quotes is a 422.
std::string text_field(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    if (!it->is_string()) throw ApiError(422, std::string("Campo inválido: ") + key);
    return it->get<std::string>();
}

Json object_field(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return Json::object();
    if (!it->is_object()) throw ApiError(422, std::string("Campo inválido: ") + key);
    return *it;
}

// Canonicalised so that a stored id in another spelling still matches the canonical id searched
// for. A record without a text id gives "", which matches no company, since change_company is
// called with non-empty ids.
std::string record_id(const Json& rec) {
    auto it = rec.find("company_id");
    return it != rec.end() && it->is_string() ? canon(it->get<std::string>()) : "";
}

// "" stands for no stored hash; whoever compares passwords must refuse it before verifying.
std::string record_hash(const Json& rec) {
    auto it = rec.find("password_hash");
    return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- models ----

std::string model_key(const Request& request) {
    // Outer slashes are stripped first, so the later slash test sees only inner ones: "/abc/"
    // becomes "abc", while "a/b" and "..x" are a 400. The result is joined to "MODELOS/" as an
    // object path, so it must stay a single segment.
    std::string key = text::trim(request.path_param("folder").value_or(""));
    while (!key.empty() && key.front() == '/') key.erase(key.begin());
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty() || key.starts_with("..") || key.find('/') != std::string::npos || !ms::is_valid_model_key(key))
        throw ApiError(400, "Modelo inválido");
    return key;
}

// The caller owns the client for the length of one request. A null client is a 500 here, so
// handlers may dereference the result.
std::unique_ptr<r2_service::CloudflareR2Service> storage() {
    auto r2 = ms::_get_r2();
    if (!r2) throw ApiError(500, "Armazenamento não configurado");
    return r2;
}

Response models(Request& request) {
    const std::string company = panel_company(request, "Não autorizado");
    try {
        return Response::json(200, ms::list_models());
    } catch (const std::exception& e) {
        logger().error("Erro ao listar modelos (empresa " + company + "): " + e.what());
        // A failed listing still answers 200 with an empty list; only the "error" field tells it
        // from an empty catalogue.
        return Response::json(200, {{"models", Json::array()}, {"error", e.what()}});
    }
}

Response model_image(Request& request) {
    // Called for its 401 alone; the company is not needed, as the image is looked up by model key
    // only.
    panel_company(request, "Não autorizado");
    const std::string key = model_key(request);
    auto r2 = storage();
    try {
        const auto found = ms::read_catalogue_image(*r2, key);
        using O = ms::CatalogueImage::Outcome;
        switch (found.outcome) {
            case O::NoModel: throw ApiError(404, "Modelo não encontrado");
            case O::NoImage: throw ApiError(404, "Imagem não encontrada");
            case O::BadMetadata: throw ApiError(500, found.error);
            case O::Found: break;
        }
        // Only Found gets here, the other outcomes having thrown. The content type follows the
        // name of the image that was found, not the model key.
        return Response::text(200, found.bytes, ms::image_content_type(found.name));
    } catch (const ApiError&) {
        // This clause stands before the general one so that the statuses chosen in the switch
        // reach the client as they are, not as a 500.
        throw;
    } catch (const std::exception& e) {
        throw ApiError(500, e.what());
    }
}

// Letters, digits, blanks, "_", "-" and "." kept; anything else "_".
std::string safe_name(const std::string& name, const std::string& key) {
    std::string out;
    // Works byte by byte, so a UTF-8 letter outside ASCII becomes one "_" per byte: in the C
    // locale "Pão 1" gives "P__o 1". Quotes, semicolons and line breaks are replaced too, which
    // keeps the unquoted name from breaking the header. The unsigned char matters: isalnum is
    // undefined for negative values.
    for (unsigned char c : name) out += (std::isalnum(c) || c == ' ' || c == '_' || c == '-' || c == '.') ? c : '_';
    return out.empty() ? key : out;
}

Response model_download(Request& request) {
    const std::string company = panel_company(request, "Não autorizado");
    const std::string key = model_key(request);
    auto r2 = storage();
    try {
        const auto meta_bytes = r2->read_object_bytes(std::string(ms::MODELOS_META), "MODELOS/" + key);
        if (!meta_bytes) throw ApiError(404, "Modelo não encontrado");
        // Metadata that does not parse does not stop the download; it only costs the display name,
        // and the model key then names the ZIP. A blank "nome" is handled the same way.
        const Json meta = json_utils::parse(*meta_bytes).value_or(Json::object());
        std::string nome = meta.is_object() ? json_utils::get_text(meta, "nome") : "";
        if (text::trim(nome).empty()) nome = key;
        auto package = ms::build_model_package(key, *r2);
        // An empty package gets its own text; any other status but 200 is passed on with the
        // package's own error.
        if (package.status == 404) throw ApiError(404, "Modelo sem arquivos");
        if (package.status != 200) throw ApiError(package.status, package.error);
        Response r = Response::text(200, std::move(package.zip), "application/zip");
        r.set_header("Content-Disposition", "attachment; filename=" + safe_name(nome, key) + ".zip");
        return r;
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        logger().error("Erro ao baixar modelo '" + key + "' (empresa " + company + "): " + e.what());
        throw ApiError(500, e.what());
    }
}

// ---- passwords ----

enum class Step { Done, NotFound, WrongPassword, Failed };

// The change of a company's stored fields, the table first and then the file,
// inside one registry transaction: `check` sees each store's record before
// anything is written, so a refusal in either changes neither.
Step change_company(const std::string& company, const std::function<bool(const Json&)>& check, const Json& updates) {
    // The lambda can only return a bool, true when it has changed the list, so the reason for a
    // refusal leaves through this captured variable.
    Step step = Step::Done;
    bool file_had = false;
    const bool written = company_registry::registry_transaction([&](Json& list) {
        std::optional<Json> row;
        // With the database off, row stays empty and the file alone decides. With it on, a missing
        // row is NotFound even when the file knows the company.
        if (db::db_enabled()) {
            row = db::get_company_by_id_db(company);
            if (!row) {
                step = Step::NotFound;
                return false;
            }
            if (!check(*row)) {
                step = Step::WrongPassword;
                return false;
            }
        }
        // Points into list, so nothing may add or remove entries before the last use of rec. The
        // first matching record is taken.
        Json* rec = nullptr;
        if (list.is_array())
            for (auto& r : list)
                if (r.is_object() && record_id(r) == company) {
                    rec = &r;
                    break;
                }
        // Both stores must pass the check. For update_password this means that a current password
        // matching the row but not the file's hash is still WrongPassword, with nothing written.
        if (rec && !check(*rec)) {
            step = Step::WrongPassword;
            return false;
        }
        if (!rec && !row) {
            step = Step::NotFound;
            return false;
        }
        // Skipped when there is no row. A failed table write returns before the file's record is
        // touched.
        if (row && !db::update_company_db(company, updates)) {
            step = Step::Failed;
            return false;
        }
        // A company held only in the table is finished here: false leaves the file alone, step
        // stays Done and file_had stays false, so the test after the transaction does not take the
        // unwritten file for a failure.
        if (!rec) return false;
        file_had = true;
        for (auto it = updates.begin(); it != updates.end(); ++it) (*rec)[it.key()] = it.value();
        return true;
    });
    // Runs on every outcome, failures included, because the table may have changed even when the
    // file did not.
    ca::forget_registry_cache();
    if (step != Step::Done) return step;
    if (file_had && !written) return Step::Failed;
    return Step::Done;
}

Response update_password(Request& request) {
    const std::string company = panel_company(request, "N&atilde;o autorizado");
    refuse_foreign_page(request);
    const Json body = body_of(request);
    const std::string current = text_field(body, "current_password");
    const std::string fresh = text_field(body, "new_password");
    if (current.empty() || fresh.empty()) throw ApiError(400, "Preencha ambos os campos");
    // Counts characters, not bytes: "ção1" passes with 4 characters in 6 bytes. Blanks count as
    // well, since this route does not trim.
    if (text::utf8_length(fresh) < 4) throw ApiError(400, "A nova senha deve ter pelo menos 4 caracteres");
    // Hashed before the transaction opens, so that work is not done inside it.
    const std::string hash = security::hash_password(fresh);
    const auto step = change_company(company,
                                     [&](const Json& rec) {
                                         const std::string stored = record_hash(rec);
                                         // A record with no stored hash fails the check, so a
                                         // first master password cannot be set through this route;
                                         // sync_passwords asks for no current password and can set
                                         // one.
                                         return !stored.empty() && security::verify_password(stored, current);
                                     },
                                     {{"password_hash", hash}});
    switch (step) {
        case Step::NotFound: throw ApiError(404, "Empresa n&atilde;o encontrada");
        case Step::WrongPassword: throw ApiError(401, "Senha atual incorreta");
        case Step::Failed:
            logger().error("Erro ao atualizar senha geral (empresa " + company + "): registro não gravado");
            throw ApiError(500, "Erro interno");
        case Step::Done: break;
    }
    return Response::json(200, {{"success", true}, {"message", "Senha geral atualizada"}});
}

// The apps' passwords as stored: hashes, an empty value dropping that app.
std::string hashed_app_passwords(const Json& passwords, const std::string& company, const char* what) {
    const auto text = security::hash_app_passwords(passwords);
    if (!text) {
        // The caller's prefix must end in an open "(empresa ", because the company and the closing
        // bracket are added here.
        logger().error(std::string(what) + company + "): não foi possível gerar as senhas");
        throw ApiError(500, "Erro interno");
    }
    return *text;
}

Response update_app_passwords(Request& request) {
    const std::string company = panel_company(request, "N&atilde;o autorizado");
    refuse_foreign_page(request);
    const Json passwords = object_field(body_of(request), "passwords");
    const std::string text = hashed_app_passwords(passwords, company, "Erro ao atualizar senhas dos apps (empresa ");
    // The session is enough here: the check accepts each record and no current password is asked.
    // The file's field is replaced whole by the new text, not merged app by app.
    const auto step = change_company(company, [](const Json&) { return true; }, {{"app_passwords", text}});
    if (step == Step::NotFound) throw ApiError(404, "Empresa n&atilde;o encontrada");
    // The check cannot refuse, so what remains besides Done is Failed.
    if (step != Step::Done) {
        logger().error("Erro ao atualizar senhas dos apps (empresa " + company + "): registro não gravado");
        throw ApiError(500, "Erro interno");
    }
    return Response::json(200, {{"success", true}, {"message", "Senhas dos apps atualizadas"}});
}

Response sync_passwords(Request& request) {
    // No panel session is asked for on this route, so this call is its guard and must stay ahead
    // of everything that reads or writes for the company.
    ca::require_company_token(request, std::nullopt);
    const std::string company = text::upper(text::trim(request.query("company_id").value_or("")));
    if (company.empty()) throw ApiError(400, "company_id obrigatório");
    const Json body = body_of(request);
    // Trimmed, unlike in update_password: " ab12 " is stored as the hash of "ab12". Blank means
    // the master password stays as it is.
    const std::string master = text::trim(text_field(body, "master_password"));
    const Json apps = object_field(body, "app_passwords");
    Json updates = Json::object();
    Json updated = Json::array();
    if (!master.empty()) {
        if (text::utf8_length(master) < 4) throw ApiError(400, "A senha master deve ter ao menos 4 caracteres");
        updates["password_hash"] = security::hash_password(master);
        updated.push_back("password_hash");
    }
    Json kept = Json::object();
    for (auto it = apps.begin(); it != apps.end(); ++it) {
        const std::string k = text::trim(it.key());
        // A value that is not text is taken as its JSON form, so 1234 becomes "1234"; null would
        // become "null" and is dropped by the test below. Blank names and values are dropped too,
        // and of two names equal after trimming the later one wins.
        const std::string v = text::trim(it->is_string() ? it->get<std::string>() : it->dump());
        if (!k.empty() && !v.empty() && !it->is_null()) kept[k] = v;
    }
    // When nothing is left the field is not part of the update, so an empty object does not clear
    // the stored app passwords.
    if (!kept.empty()) {
        updates["app_passwords"] = hashed_app_passwords(kept, company, "Erro ao sincronizar senhas (empresa ");
        updated.push_back("app_passwords");
    }
    // Answered before the id is canonicalised or looked up, so a request with nothing to change
    // gets 200 even for a company that does not exist.
    if (updates.empty()) return Response::json(200, {{"success", true}, {"message", "Nada a atualizar"}});
    const std::string id = canon(company);
    if (id.empty()) throw ApiError(404, "Empresa não encontrada");
    const auto step = change_company(
        id, [](const Json&) { return true; }, updates);
    if (step == Step::NotFound) throw ApiError(404, "Empresa não encontrada");
    if (step != Step::Done) {
        logger().error("Erro ao sincronizar senhas (empresa " + id + "): registro não gravado");
        throw ApiError(500, "Erro interno");
    }
    return Response::json(200, {{"success", true}, {"message", "Senhas sincronizadas"}, {"updated", updated}});
}

}  // namespace

void register_routes(server::App& app) {
    // Outside hosted mode none of these paths is registered.
    if (!app.hosted()) return;
    const std::string tag = "Empresa";
    app.get("/api/company/models", models, {.summary = "Modelos disponíveis", .tag = tag});
    app.get("/api/company/models/{folder}/image", model_image, {.summary = "Imagem do modelo", .tag = tag});
    app.get("/api/company/models/{folder}/download", model_download, {.summary = "Baixar modelo", .tag = tag});
    app.post("/api/company/update-password", update_password, {.summary = "Alterar a senha geral", .tag = tag});
    app.post("/api/company/update-app-passwords", update_app_passwords,
             {.summary = "Alterar as senhas dos apps", .tag = tag});
    app.post("/api/company/sync-passwords", sync_passwords, {.summary = "Sincronizar senhas do desktop", .tag = tag});
}

}  // namespace admin::routes::company_router
