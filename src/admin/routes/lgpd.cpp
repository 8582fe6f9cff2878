/*
 * Lets a company use its data rights: it hands out the API token for an e-mail and password, packs
 * the company's data into an archive, erases the company and describes the kinds of data kept. The
 * data routes settle which company the request speaks for and turn away sessions of a floor app.
 * An export gathers its pieces in a temporary folder, closes the archive and hands the file to the
 * server. A deletion removes the folder, then the records and sessions, and collects successes and
 * errors in two lists, so one reported error does not stop the next step.
 */
#include "admin/routes/lgpd.hpp"

#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/services/admin_auth.hpp"
#include "admin/services/company_registry.hpp"
#include "admin/services/security.hpp"
#include "admin/services/webhooks.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"
#include "sync/r2_service.hpp"

namespace admin::routes::lgpd {

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
namespace sl = server::structured_logging;
using server::ApiError;
using server::Request;
using server::Response;

const sl::StructuredLogger& logger() {
    static const sl::StructuredLogger log("lgpd");
    return log;
}

// Compared byte for byte, so capitals and accents must be sent as written here.
constexpr const char* kConfirmation = "CONFIRMO EXCLUSÃO";
constexpr const char* kNoCompany = "Empresa não identificada";

// An id that cannot be made canonical becomes "", which the data routes answer as an unidentified
// company and remove_records does not match against the company being deleted.
std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

std::string field(const Json& body, const char* key) {
    if (!body.is_object()) return "";
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The routes here declare no body schema, so the text is parsed by hand. Broken JSON, or JSON that
// is not an object, becomes {} and shows up as missing fields rather than an exception.
Json body_of(const Request& r) {
    auto parsed = json_utils::parse(r.body);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// ISO 8601 in UTC with microseconds only when they are not zero, then "Z".
std::string utc_now_iso() {
    const auto now = std::chrono::system_clock::now();
    // Floor gives the whole second, and the rest lies between 0 and 999999 microseconds. 5
    // microseconds are written ".000005"; the padding keeps them from reading as half a second.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "Z";
}

Response failure(int status, const std::string& message) {
    return Response::json(status, {{"success", false}, {"message", message}});
}

// ---- the API token ----

Response api_token(Request& request) {
    try {
        const Json body = body_of(request);
        const std::string email = text::lower(text::trim(field(body, "email")));
        const std::string password = field(body, "password");
        if (email.empty() || password.empty()) return failure(400, "Email e senha obrigatorios");
        auto& throttle = security::login_throttle();
        const security::LoginAttempt attempt{std::nullopt, email, security::client_ip(request)};
        if (throttle.is_locked(attempt))
            return failure(429, "Muitas tentativas. Tente novamente em " +
                                    std::to_string(throttle.remaining_seconds(attempt)) + "s.");
        const auto rec = company_registry::get_company_by_email(email);
        std::optional<std::string> hash;
        if (rec && !field(*rec, "password_hash").empty()) hash = field(*rec, "password_hash");
        // An unknown e-mail pays the same derivation and gets the same answer
        // as a wrong password: the route never tells which accounts exist.
        if (!security::verify_password_or_dummy(hash, password) || !rec) {
            throttle.record_failure(attempt);
            return failure(403, "Senha incorreta");
        }
        throttle.reset(attempt);
        const std::string company = canon(field(*rec, "company_id"));
        if (company.empty()) throw std::runtime_error("registro sem company_id");
        // One issue at a time, so two first requests cannot make two tokens.
        static std::mutex issuing;
        std::lock_guard lock(issuing);
        // A stored token is given again, so calling twice returns the same one; a new token is
        // made just when none is stored.
        std::string token = ca::get_company_api_token(company);
        if (token.empty()) token = ca::generate_company_api_token(company);
        return Response::json(200, {{"success", true}, {"company_id", company}, {"api_token", token}});
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        logger().error(std::string("Erro ao emitir api_token: ") + e.what());
        return failure(500, e.what());
    }
}

// ---- the company of the data routes ----

// A floor app's session speaks for the company only inside its app: the
// company's data leaves or is erased only from the panel or with the token.
void refuse_app_session(const Request& request) {
    try {
        if (auto s = server::session_store::get_session_from_request(request); s && !s->panel)
            throw ApiError(403, "Acesso restrito ao painel da empresa");
    } catch (const ApiError&) {
        // Needed because the catch-all below would otherwise swallow the refusal itself.
        throw;
    } catch (...) {}
}

// A browser session is a cookie any site's page could send along: a write it
// opens must come from this site's own page (or from no page at all).
void refuse_foreign_page(const Request& request) {
    // Requests without a session are let through, as a token is not something a browser attaches
    // by itself. Of the origins, just Foreign is refused.
    if (ca::session_company(request) &&
        admin::services::admin_auth::request_origin(request) == admin::services::admin_auth::RequestOrigin::Foreign)
        throw ApiError(403, "Origem da requisição não permitida");
}

// The company the access guard fixed; on the desktop the current or paired
// company, else the query's.
std::string read_company(Request& request) {
    // The order matters: an app session is refused before the guard could accept it for its
    // company, and the resolver is read after the guard has fixed the company.
    refuse_app_session(request);
    ca::require_company_access(request, std::nullopt);
    std::string company = canon(ca::_resolve_company_id(request));
    // Server mode stops here: an empty result stays empty, and the query's company_id is not taken
    // as a substitute.
    if (company.empty() && !config::is_server_mode()) {
        company = canon(config::_resolve_company_id().value_or(""));
        if (company.empty()) company = canon(request.query("company_id").value_or(""));
    }
    return company;
}

Response plain(int status, const std::string& text) { return Response::text(status, text); }

// ---- the export ----

const char* const kConfigFiles[] = {
    "header_config.json",      "especies_custom.json",   "ferros_cidade.csv", "LISTA_PROPRIETARIOS.csv",
    "LISTA_FAZENDAS.csv",      "city_order_config.json", "subida_order.json", "ferros_fechados_principal.json",
    "carros_fechados_tv.json", "pdf_templates.json"};

// Where archives are built before they are sent: outside every company
// folder, so no export ever holds another. An archive older than an hour was
// never sent (the program stopped first) and is removed.
fs::path export_folder() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    dir /= "tavernil-lgpd";
    fs::create_directories(dir, ec);
    // The archives hold a company's data and the system's temporary folder may be shared with
    // other users of the machine, so access is the owner's alone.
    fs::permissions(dir, fs::perms::owner_all, ec);
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // At 15:00 the limit is 14:00: an archive last written at 13:59 goes, while those just
        // being built by other requests are left alone.
        if (it->last_write_time(e2) < cutoff) fs::remove_all(it->path(), e2);
    }
    return dir;
}

// The process number separates programs sharing the folder and the atomic counter separates
// threads: stem X in process 4242 gives X_4242_1, then X_4242_2.
fs::path unique_path(const fs::path& dir, const std::string& stem) {
    static std::atomic<unsigned> n{0};
    return dir / (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
}

// Collects entries and writes the archive in close(). A failed add is remembered in ok_ rather
// than thrown, so the caller tests once, at close(); an object destroyed without it discards what
// was added.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const fs::path& path) {
        int err = 0;
        // Starts from an empty archive even if the path exists. On failure za_ is null, the add
        // methods then do nothing and close() returns false.
        za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    }
    ~ArchiveWriter() {
        if (za_) zip_discard(za_);
    }
    bool ok() const { return za_ != nullptr && ok_; }

    // The file is read when the archive is closed, piece by piece. Photos
    // and archives are stored as they are: deflating them again costs most
    // of an export's time and gains nothing.
    void add_file(const std::string& name, const fs::path& file) {
        if (!za_) return;
        // From offset 0 to the end of the file. Since reading waits for close(), the file must
        // still exist then; the database copies are therefore kept until the writer is gone.
        zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
        const zip_int64_t index = add(name, src);
        if (index >= 0 && already_compressed(file)) zip_set_file_compression(za_, index, ZIP_CM_STORE, 0);
    }
    void add_bytes(const std::string& name, const std::string& bytes) {
        if (!za_) return;
        // The buffer is read at close() too, when the caller's string may be gone, hence the copy.
        // One byte is asked for empty content, because malloc(0) may return null and would look
        // like a failure.
        void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
        if (!copy) {
            ok_ = false;
            return;
        }
        std::memcpy(copy, bytes.data(), bytes.size());
        // The last argument makes the source own the copy and release it with free(), so it has to
        // come from malloc. If no source is made, the copy is still ours to free.
        zip_source_t* src = zip_source_buffer(za_, copy, bytes.size(), 1);
        if (!src) std::free(copy);
        add(name, src);
    }
    bool close() {
        if (!za_) return false;
        const bool closed = zip_close(za_) == 0;
        // A failed zip_close leaves the archive open, so it has to be discarded; clearing za_
        // keeps the destructor from doing so twice.
        if (!closed) zip_discard(za_);
        za_ = nullptr;
        return closed && ok_;
    }

private:
    static bool already_compressed(const fs::path& file) {
        const std::string ext = text::lower(file.extension().string());
        return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" || ext == ".gif" || ext == ".zip";
    }
    zip_int64_t add(const std::string& name, zip_source_t* src) {
        const zip_int64_t index = src ? zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            // zip_file_add takes over the source on success; after a failure it is still ours.
            if (src) zip_source_free(src);
            ok_ = false;
        }
        return index;
    }
    zip_t* za_ = nullptr;
    bool ok_ = true;
};

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a file outside the company's folder is
    // not regular and stays out of the export.
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::string slashed(const fs::path& p) { return p.generic_string(); }

// Every regular file below `root` (links never followed), depth first in the
// order the file system lists them.
template <class Visit>
void walk(const fs::path& root, Visit visit) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (regular_file(it->path())) visit(it->path());
    }
}

// Must be declared before the ArchiveWriter, so that it is destroyed after it: the copies are read
// while the archive closes. The archive itself is not removed here, since the response may still
// send it.
struct ExportParts {
    fs::path archive;
    std::vector<fs::path> snapshots;
    ~ExportParts() {
        std::error_code ec;
        for (const auto& s : snapshots) fs::remove(s, ec);
    }
};

std::optional<std::string> read_locked(const fs::path& file) {
    // Held until the whole file is in memory. That is why add_species uses add_bytes: add_file
    // would read at close(), after the lock was released.
    auto hold = database::csv_lock();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void add_species(ArchiveWriter& zip, const std::string& company) {
    for (const auto& species : config::load_species(company)) {
        const auto csv = config::get_csv_path(species, company);
        if (!csv || !regular_file(*csv)) continue;
        if (auto bytes = read_locked(*csv)) zip.add_bytes("dados/" + species + ".csv", *bytes);
    }
}

void add_databases(ArchiveWriter& zip, ExportParts& parts, const fs::path& data) {
    for (const char* name : {"banco_rastreabilidade.db", "gta_guardadas.db"}) {
        const fs::path db = data / name;
        if (!regular_file(db)) continue;
        const fs::path copy = unique_path(parts.archive.parent_path(), name);
        // Noted before the copy is made, so a copy broken off halfway is removed as well.
        parts.snapshots.push_back(copy);
        // A database in use can change during a plain read; the archive gets the finished copy
        // under the database's own name.
        if (r2_service::sqlite_snapshot(db, copy)) zip.add_file(std::string("dados/") + name, copy);
    }
}

std::string metadata(const std::string& company) {
    Json meta = {{"company_id", company},
                 {"exported_at", utc_now_iso()},
                 {"lgpd_article", "Art. 18 - Portabilidade dos dados"},
                 {"data_categories", {"dados_rastreabilidade", "configuracoes", "ocorrencias", "relatorios"}}};
    return json_utils::dumps_indented(meta, 2);
}

Response export_data(Request& request) {
    const std::string company = read_company(request);
    if (company.empty()) return plain(400, kNoCompany);
    const fs::path data = config::get_company_data_dir(company);
    ExportParts parts;
    parts.archive = unique_path(export_folder(), "LGPD_EXPORT_" + company) += ".zip";
    {
        ArchiveWriter zip(parts.archive);
        add_species(zip, company);
        add_databases(zip, parts, data);
        for (const char* name : kConfigFiles)
            if (regular_file(data / name)) zip.add_file(std::string("config/") + name, data / name);
        // The path is taken relative to data, not to OCORRENCIAS, so the folder's name appears
        // again: ocorrencias/OCORRENCIAS/1/a.jpg.
        walk(data / "OCORRENCIAS",
             [&](const fs::path& p) { zip.add_file("ocorrencias/" + slashed(p.lexically_relative(data)), p); });
        // Covers the whole data folder, OCORRENCIAS too, so a PDF there is put in under both
        // headings. The name is lowered for the test: A.PDF counts.
        walk(data, [&](const fs::path& p) {
            if (text::lower(p.filename().string()).ends_with(".pdf"))
                zip.add_file("relatorios/" + slashed(p.lexically_relative(data)), p);
        });
        zip.add_bytes("METADATA.json", metadata(company));
        if (!zip.close()) {
            logger().error("Erro ao gerar exportação LGPD de " + company);
            throw ApiError(500, "Não foi possível gerar a exportação");
        }
    }
    const std::string name = "LGPD_EXPORT_" + company + "_" + time_utils::format_local("%Y%m%d_%H%M%S") + ".zip";
    Response r = Response::from_file(parts.archive, "application/zip");
    if (r.status != 200) throw ApiError(500, "Não foi possível gerar a exportação");
    // A small archive is in the body already; a large one goes out from the
    // file, which the server removes once it holds it open for sending.
    if (r.file) {
        r.file_is_temporary = true;
    } else {
        std::error_code ec;
        fs::remove(parts.archive, ec);
    }
    r.set_header("Content-Disposition", "attachment; filename=" + name);
    return r;
}

// ---- the deletion ----

void remove_folder(const std::string& company, Json& deleted, Json& errors) {
    fs::path folder;
    try {
        // company_folder may throw; then nothing is removed and the error goes into the list, so
        // the records are still dealt with.
        folder = config::company_folder(company);
    } catch (const std::exception& e) {
        errors.push_back(std::string("Erro ao remover diretório: ") + e.what());
        return;
    }
    std::error_code ec;
    const auto st = fs::symlink_status(folder, ec);
    // A folder that is not there is neither a success nor an error, so a repeated deletion does
    // not fail on it.
    if (ec || !fs::exists(st)) return;
    // A link in place of the folder is removed itself: what it points to is
    // not the company's.
    if (fs::is_symlink(st)) {
        fs::remove(folder, ec);
    } else if (fs::is_directory(st)) {
        fs::remove_all(folder, ec);
    } else {
        return;
    }
    if (ec) errors.push_back("Erro ao remover diretório: " + ec.message());
    else deleted.push_back("Diretório: " + folder.string());
}

void remove_records(const std::string& company, Json& deleted, Json& errors) {
    std::error_code ec;
    if (fs::exists(config::get_license_dir() / "companies.json", ec)) {
        // The transaction gives false both when nothing matched and when the write failed; this
        // flag tells them apart, and only the second is an error.
        bool changed = false;
        const bool ok = company_registry::registry_transaction([&](Json& list) {
            if (!list.is_array()) return false;
            Json kept = Json::array();
            // Each record with this id goes, duplicates included, and entries that are not objects
            // stay. With three records and one match, kept has 2 against 3 and changed is true;
            // moved-out entries still count in list.size().
            for (auto& rec : list)
                if (!rec.is_object() || canon(field(rec, "company_id")) != company) kept.push_back(std::move(rec));
            changed = kept.size() != list.size();
            list = std::move(kept);
            return changed;
        });
        if (ok || !changed) deleted.push_back("Registro em companies.json");
        else errors.push_back("Erro ao atualizar companies.json: não foi possível gravar o arquivo");
        ca::forget_registry_cache();
    }
    if (server::db_auth::db_enabled()) {
        if (server::db_auth::delete_company_db(company)) deleted.push_back("Registro no banco de dados");
        else errors.push_back("Erro ao remover registro no banco de dados");
    }
    if (!server::session_store::remove_company_file_sessions(company))
        errors.push_back("Erro ao remover sessões da empresa");
}

Response delete_me(Request& request) {
    if (!config::is_server_mode()) return plain(400, "Exclusão indisponível no programa desktop");
    // The checks come before the first removal: app session, page origin, token, then the company
    // and the confirmation.
    refuse_app_session(request);
    refuse_foreign_page(request);
    ca::require_company_token(request, std::nullopt);
    const std::string validated =
        canon(ca::_resolve_company_id(request).empty() ? request.query("company_id").value_or("")
                                                       : ca::_resolve_company_id(request));
    const Json body = body_of(request);
    const std::string claimed = text::upper(text::trim(field(body, "company_id")));
    if (!claimed.empty() && claimed != validated) return plain(403, "company_id não confere com a sessão/token");
    if (validated.empty()) return plain(400, kNoCompany);
    if (field(body, "confirmation") != kConfirmation) {
        return plain(400, std::string("Confirmação inválida. Envie: {\"confirmation\": \"") + kConfirmation +
                              "\", \"company_id\": \"SEU_ID\"}");
    }
    const std::string deleted_at = utc_now_iso();
    Json deleted = Json::array(), errors = Json::array();
    remove_folder(validated, deleted, errors);
    remove_records(validated, deleted, errors);
    sl::log_business_event("lgpd_delete_me", validated,
                           {{"deleted_items", deleted}, {"errors", errors}, {"requested_by", "company_token"}});
    // The deletion has already run at this point, so a webhook that fails must not hide its
    // outcome from the caller.
    try {
        webhooks::send_webhook("company.deleted", {{"company_id", validated},
                                                   {"deleted_at", deleted_at},
                                                   {"reason", "LGPD Art. 18 - Eliminação solicitada pelo titular"}});
    } catch (...) {}
    // The status is 200 even with errors; the caller learns of a partial deletion from success and
    // errors.
    const bool clean = errors.empty();
    return Response::json(
        200, {{"success", clean},
              {"company_id", validated},
              {"deleted_at", deleted_at},
              {"deleted_items", deleted},
              {"errors", errors},
              {"message", clean ? "Dados da empresa eliminados conforme LGPD Art. 18" : "Eliminado com alguns erros"}});
}

// ---- the categories ----

Response data_categories(Request& request) {
    const std::string company = read_company(request);
    if (company.empty()) return plain(400, kNoCompany);
    const fs::path data = config::get_company_data_dir(company);
    const Json files = {"header_config.json",      "especies_custom.json", "ferros_cidade.csv",
                        "LISTA_PROPRIETARIOS.csv", "LISTA_FAZENDAS.csv",   "city_order_config.json"};
    Json existing = Json::array();
    for (const auto& f : files)
        if (regular_file(data / f.get<std::string>())) existing.push_back(f);
    Json species = Json::array();
    for (const auto& s : config::load_species(company)) species.push_back(s);
    Json categories = {{"dados_rastreabilidade",
                        {{"description", "Registros de entrada/saída de animais por espécie"},
                         {"species", species},
                         {"retention", "Conforme legislação sanitária (mín. 5 anos)"},
                         {"legal_basis", "Obrigação legal (MAPA/SISBOV)"}}},
                       {"configuracoes",
                        {{"description", "Cabeçalhos, espécies, ferros, fazendas, proprietários"},
                         {"files", files},
                         {"retention", "Enquanto vigente o contrato"},
                         {"legal_basis", "Execução de contrato"},
                         {"existing_files", existing}}},
                       {"ocorrencias",
                        {{"description", "Fotos e registros de ocorrências por ferro"},
                         {"retention", "Conforme legislação sanitária"},
                         {"legal_basis", "Obrigação legal / Interesse legítimo"}}},
                       {"relatorios",
                        {{"description", "PDFs gerados (fichas, descidas, subidas, rastreabilidade)"},
                         {"retention", "Conforme legislação sanitária"},
                         {"legal_basis", "Obrigação legal"}}},
                       {"identificacao",
                        {{"description", "Dados de identificação da empresa"},
                         {"fields", {"company_id", "name", "email", "phone", "cnpj"}},
                         {"retention", "Enquanto vigente o contrato + 5 anos"},
                         {"legal_basis", "Execução de contrato / Obrigação legal (fiscal)"}}}};
    // The 5 is written by hand and has to follow the entries of categories.
    return Response::json(200, {{"company_id", company}, {"categories", categories}, {"total_categories", 5}});
}

}  // namespace

// No guard is set in the options: api_token relies on its password check and throttle, the others
// on read_company or on the checks at the top of delete_me.
void register_routes(server::App& app) {
    app.post("/api/company/api-token", api_token, {.summary = "Emitir o token de API da empresa", .tag = "lgpd"});
    app.get("/api/company/export-data", export_data, {.summary = "Exportar os dados da empresa", .tag = "lgpd"});
    app.post("/api/company/delete-me", delete_me, {.summary = "Eliminar os dados da empresa", .tag = "lgpd"});
    app.get("/api/company/data-categories", data_categories,
            {.summary = "Categorias de dados mantidos", .tag = "lgpd"});
}

}  // namespace admin::routes::lgpd
