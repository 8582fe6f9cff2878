/*
 * Keeps a company's files in a Cloudflare R2 bucket over HTTP and runs the two backup rounds, one
 * for the database and CSV files and one for PDF reports. Constructing a client probes the bucket,
 * and only a 200 sets client_, which the object calls check before using the network. Keys are
 * built as company/folder/name, request() adds the token and time limits, and answer_ok() judges
 * the JSON body once the status is known. A backup first makes sure its folder exists, then
 * uploads file by file, sending snapshots of the database and CSVs so that a file being written is
 * never read by the upload itself.
 */
#include "sync/r2_service.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"

namespace r2_service {

namespace fs = std::filesystem;

namespace {

// The web server installs its structured log as spdlog's default logger
// (named "root"); once it is there this client writes through a copy of it, so
// its lines reach the server's outputs and LOG_FILE like every other logger's.
// Elsewhere (the desktop) it is the program's named log.
std::shared_ptr<spdlog::logger> log() {
    auto root = spdlog::default_logger();
    if (!root || root->name() != "root") return logging_config::get_logger("r2_service");
    static std::mutex mutex;
    // The weak pointer notices when the default logger has been replaced without keeping the old
    // one alive. While it is the same logger the existing clone is reused; a new one gives a new
    // clone under the mutex.
    static std::weak_ptr<spdlog::logger> seen;
    static std::shared_ptr<spdlog::logger> bridged;
    std::lock_guard lock(mutex);
    if (seen.lock() != root) {
        bridged = root->clone("r2_service");
        seen = root;
    }
    return bridged;
}

// Unset, blank, zero, negative, infinite or partly numeric values all give the fallback. "30"
// consumes 2 of 2 characters and is taken; "30s" also parses as 30 but consumes 2 of 3, so it is
// refused.
double positive_setting(const char* name, double fallback) {
    const std::string raw = text::trim(platform::get_env(name).value_or(""));
    if (raw.empty()) return fallback;
    // std::stod throws when there is no number or it is out of range; the catch turns both into
    // the fallback.
    try {
        std::size_t used = 0;
        const double v = std::stod(raw, &used);
        if (used == raw.size() && v > 0 && std::isfinite(v)) return v;
    } catch (const std::exception&) {}
    return fallback;
}

// Each non-empty part brings its own slash: "ACME" and "X" give "ACME/X/", no company gives "X/",
// and two empty parts give "", which as a listing prefix matches the whole bucket.
std::string join_key_prefix(const std::string& folder, const std::string& company_id) {
    std::string p = company_id.empty() ? "" : company_id + "/";
    if (!folder.empty()) p += folder + "/";
    return p;
}

}  // namespace

// The environment is read at each call, but a client keeps the values it was built with.
double connect_timeout_setting() { return positive_setting("R2_CONNECT_TIMEOUT", DEFAULT_CONNECT_TIMEOUT); }
double stall_timeout_setting() { return positive_setting("R2_STALL_TIMEOUT", DEFAULT_STALL_TIMEOUT); }

// Names a report by its path inside the company folder, so equal file names in different
// subfolders get different keys. With the root /d/ACME, /d/ACME/2024/a.pdf becomes "2024/a.pdf".
std::string company_report_name(const fs::path& pdf, const std::string& company_id) {
    std::error_code ec;
    // Both paths are resolved the same way before they are compared, otherwise a link or ".." in
    // one of them would make a file inside the folder look outside. An error in either step leaves
    // `rel` empty.
    const fs::path root = fs::weakly_canonical(config::company_folder(company_id), ec);
    const fs::path real = ec ? pdf : fs::weakly_canonical(pdf, ec);
    const fs::path rel = ec ? fs::path() : real.lexically_relative(root);
    const std::string r = rel.generic_string();
    // Empty means the paths could not be resolved or related, "." is the folder itself and a
    // leading ".." lies outside it; all of these fall back to the bare file name.
    if (r.empty() || r == "." || r.rfind("..", 0) == 0) return pdf.filename().string();
    return r;
}

// Building a client costs one request to the bucket, so a non-null result has already been
// accepted by the server. Null covers missing settings, a failed probe and an exception alike.
std::unique_ptr<CloudflareR2Service> client_for(const std::optional<std::string>& company_id, double connect_timeout) {
    try {
        // Only an absent company becomes the default argument; an optional holding an empty string
        // is passed on as that string, unlike in company_arg below.
        auto cfg = config::get_r2_config(company_id ? config::CompanyArg{*company_id} : config::CompanyArg{});
        if (!cfg) return nullptr;
        auto c = std::make_unique<CloudflareR2Service>(
            json_utils::get_text(*cfg, "account_id"), json_utils::get_text(*cfg, "api_token"),
            json_utils::get_text(*cfg, "bucket_name"), 300.0, connect_timeout);
        if (!c->client()) return nullptr;
        return c;
    } catch (const std::exception& e) {
        log()->warn(std::string("Falha ao preparar cliente R2: ") + e.what());
        return nullptr;
    }
}

// Trailing slashes go because the caller appends "/accounts/...". A value made only of slashes
// ends up empty and gives the default.
std::string api_base() {
    std::string base = platform::get_env("R2_API_BASE").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.empty() ? DEFAULT_API_BASE : base;
}

// Percent-encodes byte by byte, so a UTF-8 "ç" becomes "%C3%A7". `keep_slash` is for object paths,
// where "/" must stay a separator; elsewhere it becomes "%2F".
std::string quote(std::string_view text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for std::isalnum and would index outside
    // `hex`.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first, then the low four: a space is 0x20, so it is written "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Blocks on a network request. A failure does not throw here: it is logged and client_ is not set,
// so callers must check client() or accept empty results. A connect timeout of zero or less takes
// the environment's setting.
CloudflareR2Service::CloudflareR2Service(std::string account_id, std::string api_token, std::string bucket_name,
                                         double timeout, double connect_timeout)
    : account_id_(std::move(account_id)),
      api_token_(std::move(api_token)),
      bucket_name_(std::move(bucket_name)),
      timeout_(timeout),
      connect_timeout_(connect_timeout > 0 ? connect_timeout : connect_timeout_setting()),
      stall_timeout_(stall_timeout_setting()) {
    // Slashes are encoded in both names so that each stays a single segment of the address.
    base_ = api_base() + "/accounts/" + quote(account_id_, false) + "/r2/buckets/" + quote(bucket_name_, false);
    if (account_id_.empty() || api_token_.empty() || bucket_name_.empty()) {
        log()->error("Cloudflare R2: credenciais incompletas (account_id, api_token, bucket_name).");
        return;
    }
    // Asking for the bucket itself tests the address, the token and the bucket name in one
    // request.
    auto r = http_client::perform(request("GET", base_));
    if (!r.error.empty()) {
        log()->error("Erro ao conectar ao Cloudflare R2: " + r.error);
    } else if (r.status == 200) {
        log()->info("Cloudflare R2 conectado com sucesso (API nativa).");
        client_ = true;
    } else {
        log()->error("Erro ao conectar ao Cloudflare R2: HTTP " + std::to_string(r.status) + " " +
                     r.body.substr(0, 200));
    }
}

// An empty name gives the folder's own key, such as "ACME/X/"; "a.pdf" gives "ACME/X/a.pdf".
std::string CloudflareR2Service::object_key(const std::string& name, const std::string& folder,
                                            const std::string& company_id) {
    return join_key_prefix(folder, company_id) + name;
}

// The key's slashes are kept and the rest is encoded: "X/a b.pdf" ends as "/objects/X/a%20b.pdf".
std::string CloudflareR2Service::object_url(const std::string& key) const {
    return base_ + "/objects/" + quote(key, true);
}

// Only the bearer header of our own; the HTTP client adds no content type and
// no "Expect".
http_client::Request CloudflareR2Service::request(std::string method, std::string url) const {
    http_client::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer " + api_token_}};
    r.connect_timeout_seconds = connect_timeout_;
    r.timeout_seconds = timeout_;
    r.read_timeout_seconds = stall_timeout_;
    return r;
}

// From 400 up it logs the error and answers false. Below that only an explicit "success": false is
// a refusal; an empty or non-JSON body passes, as a 204 needs. Callers therefore check for the
// exact status first.
bool CloudflareR2Service::answer_ok(long status, const std::string& body, const std::string& reason,
                                    const std::string& key) const {
    Json j = json_utils::parse(body).value_or(Json::object());
    if (!j.is_object()) j = Json::object();
    if (status >= 400) {
        // The HTTP reason stands in when the body has no usable error entry; otherwise the first
        // entry's message is logged.
        std::string message = reason;
        auto errors = j.find("errors");
        if (errors != j.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object())
            message = json_utils::get_text((*errors)[0], "message");
        log()->error("Cloudflare R2 erro HTTP " + std::to_string(status) + " (" + key + "): " + message);
        return false;
    }
    auto success = j.find("success");
    // The flag must be a real boolean to count: {"success": false} fails, while {} and {"success":
    // "false"} pass.
    return !(success != j.end() && success->is_boolean() && !success->get<bool>());
}

// Follows the cursor from page to page. An error on any page is logged and returns the keys
// gathered so far, so a short or empty list is no proof that an object is absent.
std::vector<CloudflareR2Service::ObjectInfo> CloudflareR2Service::list_prefix(const std::string& prefix) {
    std::vector<ObjectInfo> keys;
    std::string cursor;
    // The bound ends the loop even if the server keeps handing out cursors.
    for (int page = 0; page < 100000; ++page) {
        // The prefix is a query value, so its slashes are encoded too: "ACME/X/" is sent as
        // "ACME%2FX%2F".
        std::string url = base_ + "/objects?prefix=" + quote(prefix, false);
        if (!cursor.empty()) url += "&cursor=" + quote(cursor, false);
        auto r = http_client::perform(request("GET", url));
        if (!r.error.empty()) {
            log()->error("Erro ao listar objetos (" + prefix + "): " + r.error);
            return keys;
        }
        if (r.status >= 400) {
            log()->error("Erro ao listar objetos: HTTP " + std::to_string(r.status) + " " + r.body.substr(0, 200));
            return keys;
        }
        auto j = r.json();
        // Stricter than answer_ok: here a missing "success" also counts as failure.
        if (!j || !j->is_object() || !j->value("success", false)) {
            log()->error("Erro ao listar objetos: " +
                         (j && j->is_object() ? j->value("errors", Json()).dump() : r.body));
            return keys;
        }
        if (auto res = j->find("result"); res != j->end() && res->is_array())
            for (const auto& e : *res)
                if (e.is_object() && !json_utils::get_text(e, "key").empty()) {
                    // A missing size, or one that is not an unsigned integer, is reported as 0 and
                    // the object is still listed.
                    auto size = e.find("size");
                    keys.push_back({json_utils::get_text(e, "key"),
                                    size != e.end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0});
                }
        auto info = j->find("result_info");
        // Cleared before the answer is read, so the previous page's cursor cannot be sent again. A
        // truncated page without a cursor also ends the listing.
        cursor.clear();
        if (info != j->end() && info->is_object() && info->value("is_truncated", false))
            cursor = json_utils::get_text(*info, "cursor");
        if (cursor.empty()) break;
    }
    return keys;
}

// The keys are complete, with company and folder, and include the folder's marker object when
// there is one.
std::vector<std::string> CloudflareR2Service::list_files(const std::string& folder, const std::string& company_id) {
    std::vector<std::string> keys;
    for (auto& o : list_objects(folder, company_id)) keys.push_back(std::move(o.key));
    return keys;
}

// The prefix's closing slash keeps neighbours apart: "ACME/X/" does not match "ACME/X2/a.pdf". An
// empty result can mean no client, a failure or no objects.
std::vector<CloudflareR2Service::ObjectInfo> CloudflareR2Service::list_objects(const std::string& folder,
                                                                               const std::string& company_id) {
    if (!client_) return {};
    try {
        return list_prefix(join_key_prefix(folder, company_id));
    } catch (const std::exception& e) {
        log()->error(std::string("Erro ao listar arquivos: ") + e.what());
        return {};
    }
}

// The bucket has only keys, so a folder is an empty object whose key ends in "/". The returned id
// is the folder name itself, given when the folder already holds something or its marker could be
// written.
std::optional<std::string> CloudflareR2Service::get_folder_id(const std::string& folder,
                                                              const std::string& company_id) {
    if (!client_) return std::nullopt;
    try {
        const std::string marker = join_key_prefix(folder, company_id);
        // The marker alone does not count as content; it is then simply written again, one empty
        // object over another.
        for (const auto& o : list_prefix(marker))
            if (o.key != marker) return folder;
        // Testing the optional is enough, since put_object returns either true or nothing.
        if (put_object(marker, "")) {
            log()->info("Pasta '" + folder + "' criada no R2.");
            return folder;
        }
    } catch (const std::exception& e) {
        log()->error("Erro ao criar/buscar pasta '" + folder + "': " + e.what());
    }
    return std::nullopt;
}

// Sends a body held in memory. The result is true or empty, never false, so callers may test the
// optional directly.
std::optional<bool> CloudflareR2Service::put_object(const std::string& key, const std::string& body) {
    if (!client_) return std::nullopt;
    auto req = request("PUT", object_url(key));
    req.body = body;
    auto r = http_client::perform(req);
    if (!r.error.empty()) {
        log()->error("Erro no PUT (" + key + "): " + r.error);
        return std::nullopt;
    }
    if ((r.status == 200 || r.status == 201) && answer_ok(r.status, r.body, r.reason, key)) return true;
    // Below 400 answer_ok logs nothing, so an unexpected status or a "success": false is logged
    // here. From 400 up it is called for its log line and its result is dropped.
    if (r.status < 400) log()->error("Erro no PUT (" + key + "): HTTP " + std::to_string(r.status));
    else answer_ok(r.status, r.body, r.reason, key);
    return std::nullopt;
}

std::optional<bool> CloudflareR2Service::delete_object(const std::string& key) {
    if (!client_) return std::nullopt;
    auto r = http_client::perform(request("DELETE", object_url(key)));
    if (!r.error.empty()) {
        log()->error("Erro no DELETE (" + key + "): " + r.error);
        return std::nullopt;
    }
    // A 204 carries no body, which answer_ok accepts.
    if ((r.status == 200 || r.status == 204) && answer_ok(r.status, r.body, r.reason, key)) return true;
    if (r.status >= 400) answer_ok(r.status, r.body, r.reason, key);
    return std::nullopt;
}

// `name` replaces the file's own name in the key; the backups need it because a snapshot has a
// temporary name but must be stored under the original one.
std::optional<bool> CloudflareR2Service::upload_file(const fs::path& path, const std::string& folder,
                                                     const std::string& company_id, const std::string& name) {
    if (!client_) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        log()->error("Arquivo nao encontrado: " + path.string());
        return std::nullopt;
    }
    const std::string base_name = name.empty() ? path.filename().string() : name;
    // Used only in the log line, so a failure to read the size shows as 0 and does not stop the
    // upload.
    const auto size = fs::file_size(path, ec);
    const std::string key = object_key(base_name, folder, company_id);
    auto req = request("PUT", object_url(key));
    // The request gets the path, so the file is not loaded into a string here as put_object's body
    // is.
    req.upload_file = path;
    auto r = http_client::perform(req);
    if (!r.error.empty()) {
        log()->error("Erro no upload (" + path.string() + "): " + r.error);
        return std::nullopt;
    }
    if ((r.status == 200 || r.status == 201) && answer_ok(r.status, r.body, r.reason, key)) {
        log()->info("Arquivo '" + base_name + "' enviado para R2 (" + std::to_string(ec ? 0 : size) + " bytes).");
        return true;
    }
    if (r.status >= 400) answer_ok(r.status, r.body, r.reason, key);
    else log()->error("Erro no upload (" + path.string() + "): HTTP " + std::to_string(r.status));
    return std::nullopt;
}

std::optional<std::string> CloudflareR2Service::read_object_bytes(const std::string& name, const std::string& folder,
                                                                  const std::string& company_id) {
    if (!client_) return std::nullopt;
    const std::string key = object_key(name, folder, company_id);
    auto req = request("GET", object_url(key));
    // 1024 * 1024 * 1024 is 1 GiB, the ceiling given for an answer that is held in memory.
    req.max_body = 1024u * 1024 * 1024;
    auto r = http_client::perform(req);
    if (!r.error.empty()) {
        log()->error("Erro ao ler objeto (" + name + "): " + r.error);
        return std::nullopt;
    }
    if (r.status == 200) return r.body;
    // A 404 is an ordinary answer for an absent object and is not logged; the caller gets an empty
    // optional either way.
    if (r.status != 404) log()->error("Erro ao ler objeto (" + key + "): HTTP " + std::to_string(r.status));
    return std::nullopt;
}

// Differs from download_object only in the wording of its log lines; both use the same steps in
// download().
bool CloudflareR2Service::download_file(const std::string& name, const fs::path& destination, const std::string& folder,
                                        const std::string& company_id,
                                        const std::function<bool(const fs::path&)>& accept) {
    return download(name, destination, folder, company_id, accept, Wording::File);
}

bool CloudflareR2Service::download_object(const std::string& name, const fs::path& destination,
                                          const std::string& folder, const std::string& company_id,
                                          const std::function<bool(const fs::path&)>& accept) {
    return download(name, destination, folder, company_id, accept, Wording::Object);
}

// The body goes to a temporary file, `accept` may inspect it, and only then is it renamed onto the
// destination. Any earlier failure removes the temporary and leaves a file already at the
// destination as it was.
bool CloudflareR2Service::download(const std::string& name, const fs::path& destination, const std::string& folder,
                                   const std::string& company_id, const std::function<bool(const fs::path&)>& accept,
                                   Wording wording) {
    if (!client_) return false;
    // Returns false in every case, so a failing step can log and leave in one statement.
    auto write_failed = [&](const std::string& error) {
        log()->error(wording == Wording::File ? "Erro no download (" + name + "): " + error
                                              : "Erro ao gravar objeto (" + name + "): " + error);
        return false;
    };
    const std::string key = object_key(name, folder, company_id);
    std::error_code ec;
    // A bare file name has no parent and needs no directory. One that already exists is no error,
    // so `ec` stays clear.
    if (!destination.parent_path().empty()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return write_failed(ec.message());
    const fs::path temp = files::temporary_name(destination);
    auto drop_temp = [&] { fs::remove(temp, ec); };
    auto req = request("GET", object_url(key));
    req.download_to = temp;
    auto r = http_client::perform(req);
    // Even a failed request may have left bytes in the temporary, such as an error page, so it is
    // removed in this branch too.
    if (!r.error.empty() || r.status != 200) {
        if (!r.error.empty()) log()->error("Erro ao ler objeto (" + name + "): " + r.error);
        else if (r.status != 404) log()->error("Erro ao ler objeto (" + key + "): HTTP " + std::to_string(r.status));
        drop_temp();
        return false;
    }
    // Runs on the finished download under its temporary name, so `accept` must not keep the path:
    // the file is renamed or removed right after. An empty function accepts everything.
    if (accept && !accept(temp)) {
        drop_temp();
        return write_failed("conteúdo recusado");
    }
    fs::rename(temp, destination, ec);
    if (ec) {
        // The message is copied first because drop_temp reuses `ec` and would overwrite the reason
        // for the failed rename.
        const std::string error = ec.message();
        drop_temp();
        return write_failed(error);
    }
    log()->info(wording == Wording::File ? "Arquivo '" + name + "' baixado do R2."
                                         : "Objeto '" + name + "' baixado para " + destination.string() + ".");
    return true;
}

namespace {

// The hosted server backs up one company at a time: without a company it
// would gather every company's files into one global folder.
void require_company_when_hosted(const std::string& company_id) {
    // Throws, so it is called inside the backups' try blocks, which log it and answer false before
    // anything is sent.
    if (config::is_server_mode() && company_id.empty()) throw config::CompanyNotResolved();
}

config::CompanyArg company_arg(const std::string& company_id) {
    return company_id.empty() ? config::CompanyArg{} : config::CompanyArg{company_id};
}

// A temporary file beside the system's temporaries, removed when it goes.
struct Snapshot {
    // Only chooses a name; the file comes into being when the copy is written. The object must
    // outlive the upload that reads it.
    explicit Snapshot(const fs::path& of) : path(files::temporary_name(fs::temp_directory_path() / of.filename())) {}
    ~Snapshot() {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, as a destructor requires, and a
        // file that was never created is no error.
        fs::remove(path, ec);
    }
    fs::path path;
};

}  // namespace

// Copies through SQLite's backup API rather than as plain bytes, so the result is one consistent
// database even while other connections use the source.
bool sqlite_snapshot(const fs::path& from, const fs::path& to) {
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    bool ok = false;
    // If the source cannot be opened the target is not tried and `dst` stays null. A failed open
    // may still leave a handle, so both are closed on every path; closing null does nothing.
    if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(src, 5000);
        if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
            int rc;
            do {
                // -1 asks for all remaining pages in one step, which normally ends at once with
                // SQLITE_DONE. Busy and locked are passing states and are retried after 50 ms;
                // other errors end the loop.
                rc = sqlite3_backup_step(b, -1);
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
            } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
            // sqlite3_backup_finish stands first so that it always runs and frees the backup. Both
            // tests are needed: it reports errors met on the way, and SQLITE_DONE shows that the
            // last page was reached.
            ok = sqlite3_backup_finish(b) == SQLITE_OK && rc == SQLITE_DONE;
        }
    }
    sqlite3_close(src);
    sqlite3_close(dst);
    return ok;
}

// True means the round went through to its end. A single file that fails is logged and does not
// stop the others, so the result does not vouch for each upload.
bool CloudflareR2Service::backup_all_csvs(const std::string& company_id) {
    if (!client_) return false;
    try {
        require_company_when_hosted(company_id);
        const std::string folder = "BACKUP_OMBREVIA";
        if (!get_folder_id(folder, company_id)) return false;
        const auto company = company_arg(company_id);
        std::error_code ec;
        const fs::path db = config::get_company_db_path(company);
        if (fs::is_regular_file(db, ec)) {
            Snapshot copy(db);
            // The original file name is passed on because the copy's own name is temporary and
            // would give a new key each round.
            if (sqlite_snapshot(db, copy.path)) upload_file(copy.path, folder, company_id, db.filename().string());
            else log()->error("Erro no upload (" + db.string() + "): cópia do banco falhou");
        }
        std::set<fs::path> sent;
        for (const auto& species : config::load_species(company)) {
            const auto csv = config::get_csv_path(species, company);
            // Several species may share one CSV file; the set's insert reports a repeated path, so
            // it is sent once per round.
            if (!csv || !fs::is_regular_file(*csv, ec) || !sent.insert(*csv).second) continue;
            // The bytes are taken under the store lock, so no half-written record file is sent.
            Snapshot copy(*csv);
            std::optional<std::string> bytes;
            {
                // The lock covers only the read and is released before the upload, so a slow
                // network does not hold up those who wait for the store.
                auto hold = database::csv_lock();
                bytes = json_utils::read_text(*csv);
            }
            if (bytes && files::write_atomic(copy.path, *bytes))
                upload_file(copy.path, folder, company_id, csv->filename().string());
            else log()->error("Erro no upload (" + csv->string() + "): leitura falhou");
        }
        return true;
    } catch (const std::exception& e) {
        log()->error(std::string("Erro no backup de CSVs: ") + e.what());
        return false;
    }
}

// True means at least one PDF was found and tried, not that it arrived; a folder without PDFs
// gives false.
bool CloudflareR2Service::backup_all_pdfs(const std::string& company_id) {
    if (!client_) return false;
    try {
        require_company_when_hosted(company_id);
        const std::string folder = "RELATORIOS_OMBREVIA";
        if (!get_folder_id(folder, company_id)) return false;
        // The hosted server walks only the given company's folder, the desktop its whole data
        // directory.
        const fs::path root =
            config::is_server_mode() ? config::company_folder(company_id) : config::globals().DADOS_CURRAL_DIR;
        int attempted = 0;
        std::error_code ec;
        // Stepping with increment(ec) instead of ++ makes an error end the walk without an
        // exception; PDFs already handled still count in the result.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // Links are neither followed nor sent: nothing outside the data root leaves.
            if (it->is_symlink(ec)) {
                it.disable_recursion_pending();
                continue;
            }
            // The extension is compared in lower case, so "A.PDF" is sent too.
            if (!it->is_regular_file(ec) || text::lower(it->path().extension().string()) != ".pdf") continue;
            ++attempted;
            // Without a company the key ends in the bare file name. With one it keeps the
            // subfolders, as in "ACME/RELATORIOS_OMBREVIA/2024/a.pdf".
            if (company_id.empty()) upload_file(it->path(), folder);
            else upload_file(it->path(), folder, company_id, company_report_name(it->path(), company_id));
        }
        return attempted > 0;
    } catch (const std::exception& e) {
        log()->error(std::string("Erro no backup de PDFs: ") + e.what());
        return false;
    }
}

}  // namespace r2_service
