/*
 * Serves merged PDFs, ZIPs and single files from a company's report folders. The two POST routes
 * share selection_route, which reads the selection, finds the company's base folder, resolves the
 * target inside it and then calls the route's own Run function. The GET route takes one name: a
 * directory is merged into a PDF, while a regular file is downloaded as it is. Helpers return an
 * Outcome whose status decides between an error answer and the download.
 */
#include "server/routes/merge_pdf.hpp"

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/services/reports/merge_zip.hpp"
#include "server/services/reports/report_files.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"

namespace server::routes::merge_pdf {

namespace {

namespace mz = reports::merge_zip;
namespace rf = reports::report_files;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("merge_pdf");
    return l;
}

Response error(int status, std::string_view text) { return Response::json(status, {{"error", text}}); }

struct Selection {
    std::vector<std::string> files;
    std::string folder;
};
// A malformed body gives an empty Selection and not an error, which selection_route then answers
// with 400. Entries of "files" that are not text are skipped, so ["a.pdf", 3] selects just a.pdf,
// and a missing "folder" stays "".
Selection read_selection(const Request& r) {
    Selection s;
    const Json body = r.json().value_or(Json::object());
    if (!body.is_object()) return s;
    if (body.contains("files") && body["files"].is_array())
        for (const auto& n : body["files"])
            if (n.is_string()) s.files.push_back(n.get<std::string>());
    if (body.contains("folder") && body["folder"].is_string()) s.folder = body["folder"].get<std::string>();
    return s;
}

// The start both selection routes share: a selection, a company folder, a target inside it.
using Run = std::function<mz::Outcome(const fs::path& base, const fs::path& target, const Selection&)>;
Response selection_route(Request& r, const char* failure_log, const Run& run) {
    const Selection s = read_selection(r);
    if (s.files.empty()) return error(400, "Nenhum arquivo selecionado");
    const auto base = rf::guarded_base(r);
    // Both checks must pass before run is called, because run receives the dereferenced paths.
    if (!base) return error(400, "Empresa não identificada");
    const auto target = rf::_resolve_relatorios_folder(*base, s.folder);
    if (!target) return error(400, "Pasta inválida");
    try {
        const auto out = run(*base, *target, s);
        // An expected failure arrives as a status and text in the Outcome; the catch below handles
        // what the merge or ZIP code throws.
        if (out.status != 200) return error(out.status, out.error);
        return rf::download(out.file, out.file.filename().string());
    } catch (const std::exception& e) {
        log().error(std::string(failure_log) + e.what());
        return error(500, e.what());
    }
}

Response merge_pdf_route(Request& r) {
    const auto base = rf::guarded_base(r);
    if (!base) throw ApiError(400, "Empresa não identificada");
    const std::string name = r.path_param("filename").value_or("");
    const auto folder = r.query("folder");
    std::optional<fs::path> target;
    if (folder && !text::trim(*folder).empty()) {
        target = rf::_resolve_relatorios_folder(*base, *folder);
        if (!target) throw ApiError(400, "Pasta inválida");
    } else {
        target = rf::_resolve_relatorios_folder(*base, "");
    }
    // The name is checked before it is joined to the target, so the path built below stays a
    // direct child of that folder. An empty name or "." would point at the folder itself.
    if (name.empty() || name == "." || !rf::is_plain_name(name)) throw ApiError(400, rf::kBadFile);
    std::error_code ec;
    // Only a request without a folder falls back to the latest folder, and only if the name is
    // missing in the default one but present there. An explicit folder is never replaced. The
    // error_code overloads make a failed lookup count as "not there" instead of throwing.
    if ((!folder || text::trim(*folder).empty()) && !fs::exists(*target / name, ec))
        if (auto latest = rf::_resolve_latest_folder(*base); latest && fs::exists(*latest / name, ec)) target = latest;
    const fs::path p = *target / name;
    // symlink_status looks at the entry itself and does not follow links. A symbolic link is thus
    // neither a directory here nor a regular file below, and ends as 404.
    if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
        try {
            const auto out = mz::merge_day_folder(*target, name);
            if (out.status != 200) throw ApiError(out.status, out.error);
            return rf::download(out.file, out.file.filename().string());
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            log().error(std::string("Erro ao mesclar PDFs: ") + e.what());
            throw ApiError(500, e.what());
        }
    }
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) throw ApiError(404, "Arquivo não encontrado");
    // This test needs the full path and comes after the type check, so a missing file answers 404
    // while a hidden store file answers 400.
    if (rf::hidden_store_file(*base, p, config::is_server_mode())) throw ApiError(400, rf::kBadFile);
    return rf::download(p, name);
}

}  // namespace

void register_routes(App& app) {
    app.post("/api/merge-selected",
             [](Request& r) {
                 return selection_route(
                     r, "Erro ao mesclar arquivos: ", [](const fs::path&, const fs::path& target, const Selection& s) {
                         return mz::merge_selection(target, s.files);
                     });
             },
             {.summary = "Mescla os PDFs selecionados", .tag = "merge_pdf"});
    app.post("/api/zip-selected",
             [](Request& r) {
                 return selection_route(
                     r, "Erro ao gerar ZIP: ", [](const fs::path& base, const fs::path& target, const Selection& s) {
                         return mz::zip_selection(base, target, s.folder, s.files, config::is_server_mode());
                     });
             },
             {.summary = "Compacta os arquivos selecionados em ZIP", .tag = "merge_pdf"});
    app.get("/api/merge-pdf/{filename}", merge_pdf_route,
            {.summary = "Mescla os PDFs de uma pasta do dia", .tag = "merge_pdf"});
}

}  // namespace server::routes::merge_pdf
