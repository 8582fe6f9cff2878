/*
 * Lists, downloads and deletes the report files of one company. Handlers get the company's base
 * folder from guarded_base, then resolve the requested folder and file name against it with the
 * report_files helpers. Whether the server is hosted is read once, at registration, and captured
 * by the handlers that pass it on to hide or spare files. Downloads report failures by throwing
 * ApiError through one wrapper, while listings and deletions build their own JSON error answers.
 * Two further routes give fixed answers after an access check.
 */
#include "server/routes/files.hpp"

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/reports/report_files.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::files {

namespace {

namespace rf = reports::report_files;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("files");
    return l;
}

// Used by the downloads, where a missing base is an error to throw. The listing and deletion
// handlers call guarded_base themselves because each answers that case differently: an empty list,
// a 400, or a success with nothing deleted.
fs::path base_or_refuse(Request& request) {
    auto base = rf::guarded_base(request);
    if (!base) throw ApiError(400, "Empresa nao identificada");
    return *base;
}

// Last step of the three download routes. The hidden-file check comes first, so a file it refuses
// answers 400 and never reaches the 404 test. The base is passed beside the file because the check
// needs both.
Response send_file(const fs::path& base, const fs::path& file, bool hosted) {
    if (rf::hidden_store_file(base, file, hosted)) throw ApiError(400, rf::kBadFile);
    // The error_code form doesn't throw on a filesystem error: a path that can't be examined
    // counts as not being a regular file and answers 404 rather than 500.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw ApiError(404, rf::kNotFound);
    return rf::download(file, file.filename().string());
}

// Probe for choosing between folders. A name that _safe_join_file refuses counts as absent here,
// so the choice goes on; the handler joins the same name again afterwards, outside this catch, and
// the refusal then reaches the caller.
bool has_file(const fs::path& folder, std::string_view name) {
    try {
        std::error_code ec;
        return fs::is_regular_file(rf::_safe_join_file(folder, name), ec);
    } catch (const ApiError&) {
        return false;
    }
}

// Downloads answer their 400 and 404 as they are; anything else is logged.
Response logged(const char* what, const std::function<Response()>& run) {
    // ApiError is caught first so a refusal keeps its own status, whatever the general handler
    // below would match.
    try {
        return run();
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        // The log line gets the route's prefix, the client only the exception's text. The prefixes
        // end in ": " because the two are joined without a separator.
        log().error(std::string(what) + e.what());
        throw ApiError(500, e.what());
    }
}

void register_listing(App& app) {
    const bool hosted = app.hosted();
    app.get("/api/files",
            [hosted](Request& r) {
                const auto base = rf::guarded_base(r);
                // No base means an empty list with status 200 here, while "/api/folders" answers
                // 400 for the same case. The guard runs outside the try, so what it throws isn't
                // turned into this route's 500.
                if (!base) return Response::json(200, Json::array());
                try {
                    return Response::json(200, rf::list_files(*base, r.query("folder"), hosted));
                } catch (const std::exception& e) {
                    log().error(std::string("Erro ao listar arquivos: ") + e.what());
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Arquivos de uma pasta de relatórios", .tag = "files"});
    app.get("/api/folders",
            [](Request& r) {
                const auto base = rf::guarded_base(r);
                if (!base) return Response::json(400, {{"error", "Empresa não identificada"}});
                std::error_code ec;
                // A reports folder that doesn't exist yet is an empty list, not an error from
                // trying to read it.
                if (!fs::is_directory(*base, ec)) return Response::json(200, Json::array());
                try {
                    return Response::json(200, rf::list_folders(*base));
                } catch (const std::exception& e) {
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Pastas de relatórios", .tag = "files"});
}

void register_downloads(App& app) {
    const bool hosted = app.hosted();
    app.get("/api/download/{filename}",
            [hosted](Request& r) {
                return logged("Erro ao fazer download: ", [&] {
                    const auto base = base_or_refuse(r);
                    // This path has no folder part, so the name is joined straight to the base and
                    // no other folder is tried.
                    return send_file(base, rf::_safe_join_file(base, r.path_param("filename").value_or("")), hosted);
                });
            },
            {.summary = "Baixa um arquivo da pasta de relatórios", .tag = "files"});
    app.get("/api/download-file",
            [hosted](Request& r) {
                return logged("Erro ao fazer download por pasta: ", [&] {
                    const auto base = base_or_refuse(r);
                    const std::string folder = r.query("folder").value_or("");
                    const std::string name = r.query("filename").value_or("");
                    auto target = rf::_resolve_relatorios_folder(base, folder);
                    if (!target) throw ApiError(400, rf::kBadFolder);
                    // Only a request that names no folder may fall back, and spaces alone count as
                    // no name. With folder=" " and a.pdf present only in the latest folder,
                    // has_file fails on the default target, succeeds on the latest, and the file
                    // is sent from there. If neither has it, the target stays as it was and
                    // send_file answers 404.
                    if (text::trim(folder).empty() && !has_file(*target, name))
                        if (auto latest = rf::_resolve_latest_folder(base); latest && has_file(*latest, name))
                            target = latest;
                    return send_file(base, rf::_safe_join_file(*target, name), hosted);
                });
            },
            {.summary = "Baixa um arquivo de uma pasta",
             .query = {{.name = "filename", .required = true}},
             .tag = "files"});
    app.get("/api/download/{folder}/{filename}",
            [hosted](Request& r) {
                return logged("Erro ao fazer download: ", [&] {
                    const auto base = base_or_refuse(r);
                    auto target = rf::_resolve_relatorios_folder(base, r.path_param("folder").value_or(""));
                    if (!target) throw ApiError(400, rf::kBadFolder);
                    std::error_code ec;
                    // Here the fallback depends on the folder and not on the file: a folder that
                    // isn't on disk is replaced by the latest one, while an existing folder
                    // without the file leads to a 404. If there is no latest folder, the target
                    // stays unchanged.
                    if (!fs::is_directory(*target, ec))
                        if (auto latest = rf::_resolve_latest_folder(base)) target = latest;
                    return send_file(base, rf::_safe_join_file(*target, r.path_param("filename").value_or("")), hosted);
                });
            },
            {.summary = "Baixa um arquivo de uma pasta", .tag = "files"});
}

// Entries that aren't strings are dropped, so {"files": ["a.pdf", 7]} yields just "a.pdf". A body
// of another shape yields an empty list, which the caller answers with 400.
std::vector<std::string> selected_names(const Json& body) {
    std::vector<std::string> names;
    if (body.is_object() && body.contains("files") && body["files"].is_array())
        for (const auto& n : body["files"])
            if (n.is_string()) names.push_back(n.get<std::string>());
    return names;
}

void register_deletions(App& app) {
    const bool hosted = app.hosted();
    app.post(
        "/api/files/delete",
        [hosted](Request& r) {
            // A body that can't be parsed becomes an empty object, so it's answered as an empty
            // selection.
            const Json body = r.json().value_or(Json::object());
            const auto names = selected_names(body);
            if (names.empty())
                return Response::json(400, {{"success", false}, {"message", "Nenhum arquivo selecionado"}});
            const auto base = rf::guarded_base(r);
            if (!base) return Response::json(400, {{"success", false}, {"message", "Empresa nao identificada"}});
            // The body is known to be an object by now, since selected_names finds names in
            // nothing else. A missing folder, or one that isn't text, is passed on as the empty
            // name.
            const std::string folder =
                body.contains("folder") && body["folder"].is_string() ? body["folder"].get<std::string>() : "";
            const auto target = rf::_resolve_relatorios_folder(*base, folder);
            if (!target) return Response::json(400, {{"error", rf::kBadFolder}});
            try {
                const int n = rf::delete_selected(*base, *target, names, hosted);
                return Response::json(200, {{"success", true}, {"message", std::to_string(n) + " itens excluidos."}});
            } catch (const std::exception& e) {
                return Response::json(500, {{"error", e.what()}});
            }
        },
        {.summary = "Exclui arquivos ou pastas selecionados", .tag = "files"});
    app.del("/api/files",
            [hosted](Request& r) {
                const auto base = rf::guarded_base(r);
                try {
                    // An empty optional stands for two cases, no base folder and nothing reported
                    // by delete_top_files. Both are answered as a success, so a repeated clear
                    // isn't an error for the caller.
                    const auto n = base ? rf::delete_top_files(*base, hosted) : std::nullopt;
                    if (!n) return Response::json(200, {{"success", true}, {"message", "Nenhum arquivo para deletar"}});
                    return Response::json(200,
                                          {{"success", true}, {"message", std::to_string(*n) + " arquivos deletados"}});
                } catch (const std::exception& e) {
                    log().error(std::string("Erro ao deletar arquivos: ") + e.what());
                    return Response::json(500, {{"error", e.what()}});
                }
            },
            {.summary = "Exclui os documentos do topo da pasta de relatórios", .tag = "files"});
}

void register_placeholders(App& app) {
    app.get("/api/clients",
            [](Request& r) {
                // The answer is fixed, but the access check still comes first, so a caller it
                // refuses doesn't get the zeros.
                company_access::require_company_access(r, std::nullopt);
                return Response::json(200, {{"balanca_entrada", 0},
                                            {"balanca_conferencia", 0},
                                            {"balanca_visualizador", 0},
                                            {"escritorio", 0},
                                            {"resumo", 0}});
            },
            {.summary = "Clientes conectados por aplicativo (sempre zero)", .tag = "files"});
    app.get("/api/buffer/retrieve",
            [](Request& r) {
                company_access::require_company_access(r, std::nullopt);
                return Response::json(200, Json::array());
            },
            {.summary = "Buffer de pré-preenchimento (sempre vazio)", .tag = "files"});
}

}  // namespace

void register_routes(App& app) {
    register_listing(app);
    register_downloads(app);
    register_deletions(app);
    register_placeholders(app);
}

}  // namespace server::routes::files
