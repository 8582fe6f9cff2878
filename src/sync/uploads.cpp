// The uploads of a paired desktop to the hosted server: each sends one file
// of the company (a species record file, the species list, the closed brands,
// a report, the history database, the brand register by city, the slaughter
// order) and answers (ok, Portuguese text), never throwing.
//
// A store file is copied under the store lock (the database through SQLite's
// backup) and the copy streamed: no save caught halfway goes out and no file
// sits whole in memory. Without a stored token nothing is sent.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/background.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "sync/dados_curral_zip.hpp"
#include "sync/r2_service.hpp"
#include "sync/upload_loop.hpp"

namespace db_server_sync {

using cloud_link_calls::record;
namespace fs = std::filesystem;

// ---- waits and the last-upload records ----

namespace {

// The state the background uploads share lives until the process is gone:
// a push still running (or a timer still waiting) when the program ends must
// not find it destroyed under it.
struct SleeperState {
    // Guards the sleeper below, which can be replaced while background uploads are waiting.
    std::mutex mutex;
    Sleeper sleeper;
};
SleeperState& sleeper_state() {
    // A function-local static is initialised once even when several threads arrive together; the
    // pointer is never deleted.
    static auto* s = new SleeperState;
    return *s;
}

// The sleeper is copied under the lock and called after its release. A long wait therefore does
// not block `_set_upload_sleeper`, and a sleeper that calls it does not deadlock.
void pause(double seconds) {
    Sleeper s;
    {
        std::lock_guard lock(sleeper_state().mutex);
        s = sleeper_state().sleeper;
    }
    if (s) s(seconds);
    else (void)background::sleep_unless_exiting(seconds);
}

// What each record file's last upload was, kept on disk as well: after a
// restart a file untouched since its upload still counts as uploaded, so a
// newer copy on the server is pulled instead of being overwritten by the
// start-up push.
struct PushRecords {
    // The load and save helpers take no lock themselves: their callers must hold this one across
    // the whole load, change and save.
    std::mutex mutex;
    // Keyed by the text of `absolute_text`, with the modification time in seconds as the value.
    std::map<std::string, double> last;
    fs::path loaded_from;  // the file `last` mirrors
};
PushRecords& push_records() {
    static auto* r = new PushRecords;
    return *r;
}

fs::path push_records_file() { return platform::user_program_dir() / "envios_servidor.json"; }

// Reads the records of this user's program folder the first time (and again
// when the folder is another one, as in tests). Under the records' lock.
void load_push_records(PushRecords& r) {
    const fs::path file = push_records_file();
    if (r.loaded_from == file) return;
    // Set before the read, so a missing or malformed file counts as loaded with no records and is
    // not read again on each call.
    r.loaded_from = file;
    r.last.clear();
    const auto stored = json_utils::read_file(file);
    if (!stored || !stored->is_object()) return;
    for (const auto& [path, mtime] : stored->items())
        if (mtime.is_number()) r.last[path] = mtime.get<double>();
}

// Rewrites the whole map to the file it was loaded from, so a load must come first or the path is
// empty. A failed write is ignored: the records in memory still hold for this run.
void save_push_records(const PushRecords& r) {
    std::error_code ec;
    fs::create_directories(r.loaded_from.parent_path(), ec);
    Json out = Json::object();
    for (const auto& [path, mtime] : r.last) out[path] = mtime;
    (void)files::write_atomic(r.loaded_from, out.dump());
}

// Seconds with a fraction: 1700000000 s and 500000000 ns give 1700000000.5. A file that cannot be
// examined gives 0.0. At this size a double resolves roughly a quarter of a microsecond, so
// nanoseconds are rounded.
double mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Makes one key of different spellings: "/a/./b.csv" and "/a/x/../b.csv" both become "/a/b.csv".
// The work is on the text only, so a link and its target keep separate keys.
std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).lexically_normal().string();
}

}  // namespace

// An empty sleeper brings back the normal wait, which `pause` chooses when none is set.
void _set_upload_sleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeper_state().mutex);
    sleeper_state().sleeper = std::move(sleeper);
}

std::map<std::string, double> _last_server_push_mtime() {
    std::lock_guard lock(push_records().mutex);
    load_push_records(push_records());
    // Returned by value, so the caller can read the map after the lock is released.
    return push_records().last;
}

void _set_last_server_push_mtime(const fs::path& path, double mtime) {
    std::lock_guard lock(push_records().mutex);
    // Loading first matters: the save writes the whole map, and saving an unloaded one would drop
    // the records of the other files from the disk.
    load_push_records(push_records());
    push_records().last[absolute_text(path)] = mtime;
    save_push_records(push_records());
}

void _forget_last_server_push_mtime_in_memory() {
    std::lock_guard lock(push_records().mutex);
    // With an empty origin the next access reads the disk again, as after a restart; the stored
    // file is left alone.
    push_records().loaded_from.clear();
    push_records().last.clear();
}

void _clear_last_server_push_mtime() {
    std::lock_guard lock(push_records().mutex);
    // The load makes `loaded_from` name the current file, which is the one removed below. It stays
    // set, so the emptied map counts as loaded.
    load_push_records(push_records());
    push_records().last.clear();
    std::error_code ec;
    fs::remove(push_records().loaded_from, ec);
}

// ---- the common ground of the uploads ----

namespace {

std::string percent_encode(std::string_view s) { return text::url_quote(s); }

// The transport reports only text, so the kind of failure is read from its wording: "Connection
// timed out" matches through "timed out", in any letter case.
bool is_timeout(std::string_view error) {
    const std::string e = text::lower(error);
    return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos;
}

http_client::FormPart file_part(const fs::path& file, const std::string& name, const std::string& type) {
    // Only the path is stored here, so the file must stay in place until the request has been
    // performed.
    return {.name = "file", .data = {}, .filename = name, .content_type = type, .file = file};
}

// A private copy of a store file, taken under the store lock (a database
// through SQLite's backup), removed with the object.
class Snapshot {
public:
    // Check `ok()` before using `path()`: a failed creation leaves the path empty, and a failed
    // copy leaves a file with no usable content.
    Snapshot(const fs::path& source, bool database) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/tavernil-upload-XXXXXX";
        // mkstemp replaces the X's in the string itself and creates the file, so no other process
        // can be given the same name. Only the name is needed, hence the immediate close.
        const int fd = ::mkstemp(templ.data());
        if (fd < 0) return;
        ::close(fd);
        // Stored before the copy starts, so the destructor also removes the file when the copy
        // fails.
        path_ = templ;
        if (database) {
            ok_ = r2_service::sqlite_snapshot(source, path_);
        } else {
            // Held for the local copy only, not for the upload, so a slow network does not keep
            // the program from saving.
            auto hold = database::csv_lock();
            std::error_code ec;
            // Overwriting must be allowed because mkstemp has already created the target as an
            // empty file.
            ok_ = fs::copy_file(source, path_, fs::copy_options::overwrite_existing, ec) && !ec;
        }
    }
    ~Snapshot() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
    }
    // Two objects with one path would let the first destructor delete the file while the other
    // still needs it.
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    bool ok() const { return ok_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool ok_ = false;
};

using upload_loop::Pairing;
using upload_loop::Upload;

Pairing paired() { return {_get_local_company_id(), _get_local_api_token()}; }

constexpr int kAttempts = 3;

// The attempt loop: 200 answers the success text; any other answer keeps
// "<status> - <body>", a transport failure its text; every failed attempt is
// followed by a wait of 2 s times its number. The attempts share one
// connection while the server keeps it open.
OpResult run_attempts(const Upload& u, const Pairing& p) {
    // The extra query is appended as it stands, so it must begin with "&" and have its values
    // encoded already. The URL is the same for all attempts.
    const std::string url = config::server_url() + u.route + "?company_id=" + percent_encode(p.company) + u.query;
    std::string last_error = "nenhuma tentativa";
    // Declared outside the loop, as the requests hold a pointer to it and a later attempt can
    // reuse the open connection.
    http_client::Connections connection;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A failure here returns its own text without the prefix, before any upload request is
        // built.
        if (attempt == 1 && u.before_first) {
            if (OpResult r = u.before_first(); !r.ok) return r;
        }
        // The request is built anew for each attempt, because its URL and headers are moved into
        // it. The first attempt has its own timeout, which can be longer for a server that is
        // still waking.
        http_client::Request request =
            u.build(url, {{"X-API-Token", p.token}}, attempt == 1 ? u.first_timeout : u.timeout);
        request.connections = &connection;
        auto reply = http_client::perform(request);
        // Other success codes count as failures too: a 204 is retried and its text kept as "204 -
        // ".
        if (reply.error.empty() && reply.status == 200) return OpResult::success(u.ok_text);
        if (!reply.error.empty()) {
            last_error = reply.error;
            // Consulted for transport errors only; an HTTP error status goes straight to the wait.
            // A returned text ends the loop without waiting and without the prefix.
            if (u.on_error) {
                if (auto stop = u.on_error(last_error)) return OpResult::failure(*stop);
            }
        } else {
            last_error = std::to_string(reply.status) + " - " + reply.body;
        }
        // Three failed attempts wait 2 + 4 + 6 = 12 s in total, on top of the time the requests
        // take.
        pause(2.0 * attempt);
    }
    return OpResult::failure(u.fail_prefix + last_error);
}

// A multipart upload of one store file under a fixed name and type.
OpResult upload_file(const fs::path& file, bool database, Upload u, const std::string& name, const std::string& type,
                     const std::string& missing, const std::string& unexpected) {
    try {
        std::error_code ec;
        // The local checks come before the copy, so a missing file or an unpaired desktop costs
        // neither a temporary file nor a request.
        if (!fs::is_regular_file(file, ec)) return OpResult::failure(missing);
        const Pairing p = paired();
        if (!p.ok()) return OpResult::failure("Servidor central não configurado");
        // Must outlive `run_attempts`: its destructor deletes the file that each attempt streams.
        Snapshot copy(file, database);
        if (!copy.ok()) return OpResult::failure(u.fail_prefix + "não foi possível ler " + file.filename().string());
        const fs::path sent = copy.path();
        // The path is captured by value and points at the private copy, so a retry sends the same
        // content even when the store file has been saved in between.
        u.build = [sent, name, type](std::string url, http_client::Headers headers, double timeout) {
            return http_client::Request{.method = "POST",
                                        .url = std::move(url),
                                        .headers = std::move(headers),
                                        .form = {file_part(sent, name, type)},
                                        .timeout_seconds = timeout};
        };
        return run_attempts(u, p);
    } catch (const std::exception& e) {
        return OpResult::failure(unexpected + e.what());
    }
}

// The species of a record file's name: "CONTROLE_RASTREABILIDADE_SUINO" gives
// "Suino", "..._GADO_DE_CORTE" "Gado De Corte"; any other name "Geral".
std::string species_from_name(const fs::path& file) {
    const std::string stem = file.stem().string();
    const std::string prefix = "CONTROLE_RASTREABILIDADE_";
    // The prefix is matched in any letter case, but the rest is cut from the original stem and
    // gets its case in the loop below.
    if (!text::upper(stem).starts_with(prefix)) return "Geral";
    std::string rest = text::replace_all(stem.substr(prefix.size()), "_", " ");
    bool start = true;
    for (char& c : rest) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only ASCII letters change case. Bytes of a multi-byte UTF-8 character must stay
        // untouched, or the character would be broken.
        if (std::isalpha(u) && u < 0x80) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            // A space or punctuation mark starts a new word; a digit or non-ASCII byte continues
            // the current one. So "LOTE2B" becomes "Lote2b", and "SUÍNO" becomes "SuÍno" with the
            // accented letter unchanged.
            start = !(u >= 0x80 || std::isdigit(u));
        }
    }
    return rest;
}

}  // namespace

// What the archive upload (dados_curral_zip.cpp) shares with these.
namespace upload_loop {
// These forward to the functions of the same name in the enclosing namespace. The qualification is
// needed, since an unqualified call would find the forwarder and recurse.
void pause(double seconds) { db_server_sync::pause(seconds); }
Pairing paired() { return db_server_sync::paired(); }
OpResult run_upload(const Upload& u, const Pairing& p) { return db_server_sync::run_attempts(u, p); }
http_client::FormPart file_part(const fs::path& file, const std::string& name, const std::string& type) {
    return db_server_sync::file_part(file, name, type);
}
}  // namespace upload_loop

// ---- the species record file ----

OpResult enviar_csv_para_servidor(const fs::path& caminho_csv, const std::string& especie) {
    // Recorded ahead of the checks, so a call that is refused below is recorded as well.
    record("enviar_csv_para_servidor(" + especie + ")");
    try {
        std::error_code ec;
        if (!fs::is_regular_file(caminho_csv, ec)) return OpResult::failure("Arquivo CSV não encontrado");
        // Both pauses are set by `on_error` further down or by other uploads. While one lasts, the
        // call is refused before a copy is made or the network is used.
        if (_is_server_dns_cooldown_active())
            return OpResult::failure(
                "Servidor indisponivel por falha de DNS recente. Aguarde alguns segundos e tente novamente.");
        if (_is_server_cooldown_active())
            return OpResult::failure("Servidor temporariamente indisponivel. Aguarde alguns segundos.");
        std::string species = text::trim(especie);
        // An explicit species wins; a blank one is derived from the file name, so
        // "CONTROLE_RASTREABILIDADE_SUINO.csv" is sent as "Suino".
        if (species.empty()) species = species_from_name(caminho_csv);
        const Pairing p = paired();
        if (!p.ok()) return OpResult::failure("Servidor central não configurado");
        _warmup_server_if_needed();

        // Lives to the end of the block, past `run_attempts`, because the request streams this
        // copy and not the store file.
        Snapshot copy(caminho_csv, false);
        if (!copy.ok())
            return OpResult::failure("Erro ao enviar CSV: não foi possível ler " + caminho_csv.filename().string());
        const fs::path sent = copy.path();
        const std::string name = caminho_csv.filename().string();
        Upload u{.route = "/upload-csv",
                 .query = "&species=" + percent_encode(species),
                 .first_timeout = 20.0,
                 .timeout = 15.0,
                 .ok_text = "CSV " + species + " enviado com sucesso para o servidor central",
                 .fail_prefix = "Erro ao enviar CSV: "};
        // Unlike the fixed-name uploads, this form carries the species as a field of its own and
        // keeps the file's real name.
        u.build = [sent, name, species](std::string url, http_client::Headers headers, double timeout) {
            return http_client::Request{
                .method = "POST",
                .url = std::move(url),
                .headers = std::move(headers),
                .form = {{.name = "species", .data = species}, file_part(sent, name, "text/csv")},
                .timeout_seconds = timeout};
        };
        u.before_first = [] {
            // A name that does not resolve ends the upload here, sparing three attempts and their
            // waits.
            OpResult resolved = _ensure_server_hostname_resolves();
            if (!resolved.ok) return resolved;
            // Wakes a sleeping host; its answer does not matter.
            const long long second = static_cast<long long>(std::time(nullptr));
            (void)http_client::get(config::server_url() + "/api/desktop/update?t=" + std::to_string(second),
                                   _api_headers(), 12.0);
            return OpResult::success("");
        };
        u.on_error = [](const std::string& error) -> std::optional<std::string> {
            // A DNS failure blocks new CSV uploads for 120 s and ends this one at once, as a retry
            // a few seconds later would probably meet the same failure.
            if (_is_server_dns_failure_message(error)) {
                _activate_server_dns_cooldown(120.0);
                return "Falha de DNS ao acessar o servidor: " + error;
            }
            // A timeout starts a 30 s pause for later calls, but this upload goes on with its
            // remaining attempts: the pause is checked only on entry.
            if (is_timeout(error)) _activate_server_cooldown(30.0);
            return std::nullopt;
        };
        // The time read after the upload is what the monitor compares with.
        OpResult r = run_attempts(u, p);
        // Only a successful upload changes the record; after a failure the file still counts as it
        // did before.
        if (r.ok) _set_last_server_push_mtime(caminho_csv, mtime_seconds(caminho_csv));
        return r;
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro ao enviar CSV para o servidor: ") + e.what());
    }
}

// ---- the species list, the registers and the history database ----

OpResult enviar_especies_para_servidor() {
    record("enviar_especies_para_servidor");
    fs::path file;
    try {
        // Finding the path can throw and happens outside the `try` of `upload_file`, so it needs
        // its own catch to keep the promise of not throwing.
        file = config::get_company_species_config_path();
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro ao enviar espécies para Render: ") + e.what());
    }
    // `build` is left empty here because `upload_file` fills it in. The name sent is fixed,
    // whatever the local file is called.
    return upload_file(file, false,
                       {.route = "/upload-species",
                        .first_timeout = 30.0,
                        .timeout = 30.0,
                        .ok_text = "Lista de espécies enviada com sucesso para o Render",
                        .fail_prefix = "Erro ao enviar espécies: "},
                       "especies_custom.json", "application/json", "Arquivo de espécies não encontrado",
                       "Erro ao enviar espécies para Render: ");
}

OpResult enviar_ferros_cidade_para_servidor(const fs::path& caminho_json) {
    record("enviar_ferros_cidade_para_servidor(" + caminho_json.filename().string() + ")");
    return upload_file(caminho_json, false,
                       {.route = "/upload-ferros-cidade",
                        .first_timeout = 30.0,
                        .timeout = 30.0,
                        .ok_text = "Ferros/Cidades enviados com sucesso para o servidor",
                        .fail_prefix = "Erro ao enviar ferros/cidades: "},
                       "ferros_cidade.json", "application/json", "Arquivo ferros_cidade.json não encontrado",
                       "Erro ao enviar ferros/cidades para o servidor: ");
}

OpResult enviar_city_order_para_servidor(const fs::path& caminho_json) {
    record("enviar_city_order_para_servidor(" + caminho_json.filename().string() + ")");
    // The fixed name matters here: the full push may pass a configured path whose file name
    // differs.
    return upload_file(caminho_json, false,
                       {.route = "/upload-city-order",
                        .first_timeout = 30.0,
                        .timeout = 30.0,
                        .ok_text = "Ordenação de cidades enviada com sucesso para o servidor",
                        .fail_prefix = "Erro ao enviar ordenação: "},
                       "city_order_config.json", "application/json", "Arquivo city_order_config.json não encontrado",
                       "Erro ao enviar ordenação para o servidor: ");
}

OpResult enviar_banco_para_servidor(const fs::path& caminho_db) {
    record("enviar_banco_para_servidor(" + caminho_db.filename().string() + ")");
    // True selects SQLite's backup for the copy. In write-ahead mode a plain file copy could miss
    // committed pages that are still in the separate log.
    return upload_file(caminho_db, true,
                       {.route = "/upload-database",
                        .first_timeout = 60.0,
                        .timeout = 60.0,
                        .ok_text = "Banco sincronizado com o servidor",
                        .fail_prefix = "Erro ao enviar Banco: "},
                       "banco_rastreabilidade.db", "application/x-sqlite3", "Banco de dados não encontrado",
                       "Erro ao enviar Banco para o servidor: ");
}

// ---- the closed brands: the file itself is the body ----

OpResult enviar_ferros_fechados_para_servidor(const fs::path& caminho_json) {
    record("enviar_ferros_fechados_para_servidor");
    try {
        std::error_code ec;
        if (!fs::is_regular_file(caminho_json, ec))
            return OpResult::failure("Arquivo JSON de ferros fechados não encontrado");
        const Pairing p = paired();
        if (!p.ok()) return OpResult::failure("Servidor central não configurado");
        std::string body;
        {
            // The body is read whole under the store lock, so no temporary copy is needed and the
            // lock is free again before the network is used.
            auto hold = database::csv_lock();
            std::ifstream in(caminho_json, std::ios::binary);
            std::ostringstream out;
            out << in.rdbuf();
            body = std::move(out).str();
        }
        // A blank file is not valid JSON, so it is sent as an empty list.
        if (text::trim(body).empty()) body = "[]";
        Upload u{.route = "/upload-ferros-fechados",
                 .first_timeout = 30.0,
                 .timeout = 30.0,
                 .ok_text = "Ferros fechados enviados com sucesso para o servidor",
                 .fail_prefix = "Erro ao enviar ferros fechados: "};
        // The body is copied into each request and not moved, since a retry needs it again.
        u.build = [body](std::string url, http_client::Headers headers, double timeout) {
            // The headers arrive by value, so each attempt adds the content type to a fresh list
            // that holds only the token.
            headers.emplace_back("Content-Type", "application/json");
            return http_client::Request{.method = "POST",
                                        .url = std::move(url),
                                        .headers = std::move(headers),
                                        .body = body,
                                        .timeout_seconds = timeout};
        };
        return run_attempts(u, p);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro ao enviar ferros fechados: ") + e.what());
    }
}

// ---- the background forms ----

namespace {

// `what` is put directly before the error text, so it must end with its own separator. The catch
// covers only the start of the thread: the job runs outside it and must handle its own exceptions,
// as one that escapes a thread ends the program.
void in_background(const char* what, std::function<void()> job) {
    try {
        std::thread([job = std::move(job)] {
            // Constructed before the job and destroyed after it, so it spans the whole run of the
            // detached thread.
            background::Job running;
            job();
        }).detach();
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("{}{}", what, e.what());
    }
}

}  // namespace

void enviar_ferros_fechados_para_servidor_async(const fs::path& caminho_json) {
    record("enviar_ferros_fechados_para_servidor_async");
    // The path is captured by value because the caller's reference may be gone by the time the
    // detached thread runs. The result is dropped: nobody waits for it.
    in_background("Erro ao iniciar thread de envio de ferros fechados: ",
                  [caminho_json] { (void)enviar_ferros_fechados_para_servidor(caminho_json); });
}

void enviar_banco_para_servidor_async(const fs::path& caminho_db) {
    record("enviar_banco_para_servidor_async(" + caminho_db.filename().string() + ")");
    std::error_code ec;
    // A missing database ends here without a thread; the other background forms leave that check
    // to the upload itself.
    if (!fs::is_regular_file(caminho_db, ec)) return;
    in_background("Erro ao iniciar thread de envio de banco: ",
                  [caminho_db] { (void)enviar_banco_para_servidor(caminho_db); });
}

void enviar_ferros_cidade_para_servidor_async(const fs::path& caminho_json) {
    record("enviar_ferros_cidade_para_servidor_async(" + caminho_json.filename().string() + ")");
    in_background("Erro ao iniciar thread de envio de ferros/cidades: ",
                  [caminho_json] { (void)enviar_ferros_cidade_para_servidor(caminho_json); });
}

void enviar_city_order_para_servidor_async(const fs::path& caminho_json) {
    record("enviar_city_order_para_servidor_async(" + caminho_json.filename().string() + ")");
    in_background("Erro ao iniciar thread de envio de ordenação: ",
                  [caminho_json] { (void)enviar_city_order_para_servidor(caminho_json); });
}

// ---- the report upload ----

namespace {

namespace fs = std::filesystem;

// "YYYY-MM-DD" in shape: ten characters with "-" at the fifth and the eighth.
bool looks_like_date(std::string_view name) { return name.size() == 10 && name[4] == '-' && name[7] == '-'; }

// The folder names of the file's place under the reports folder, empty and "."
// parts dropped; nothing when the file does not lie under it.
std::optional<std::vector<std::string>> parts_under(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    // Both paths are made absolute and their links resolved as far as they exist, so a reports
    // folder reached through a link still matches its files.
    const fs::path abs_file = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) return std::nullopt;
    const fs::path abs_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::nullopt;
    // Purely textual, which works because both sides were normalised above. With root "/r" and
    // file "/r/2024-05-01/a.pdf" the parts are "2024-05-01" and "a.pdf": the file name is the last
    // one.
    const fs::path rel = abs_file.lexically_relative(abs_root);
    if (rel.empty()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        const std::string p = part.string();
        // A step upwards means the file lies outside the root.
        if (p == "..") return std::nullopt;
        if (!p.empty() && p != ".") parts.push_back(p);
    }
    return parts;
}

}  // namespace

ReportPlace _report_place(const fs::path& path, const fs::path& reports_root) {
    if (auto parts = parts_under(path, reports_root)) {
        const auto& p = *parts;
        // At least three parts are needed for the second to be a folder and not the file.
        // "PENDENCIAS/2024-05-01/Lote/a.pdf" gives the date "2024-05-01" and the subfolder
        // "PENDENCIAS/2024-05-01/Lote", date included.
        if (p.size() >= 3 && text::upper(p[0]) == "PENDENCIAS" && looks_like_date(p[1])) {
            std::vector<std::string> folders(p.begin(), p.end() - 1);
            return {p[1], text::join(folders, "/")};
        }
        // Here the date is left out of the subfolder: "2024-05-01/Suino/a.pdf" gives "Suino". With
        // just two parts the range between them is empty and so is the subfolder.
        if (p.size() >= 2 && looks_like_date(p[0])) {
            std::vector<std::string> between(p.begin() + 1, p.end() - 1);
            return {p[0], text::join(between, "/")};
        }
    }
    // For a file outside the reports folder, or one whose place there fits neither form, only the
    // name of its direct parent can still supply the date.
    const std::string own = path.parent_path().filename().string();
    if (looks_like_date(own)) return {own, ""};
    // Last resort: today's date in local time, without a subfolder.
    return {time_utils::format_local("%Y-%m-%d"), ""};
}

OpResult enviar_relatorio_para_servidor(const fs::path& path, const std::optional<std::string>& data_relatorio,
                                        int timeout_seconds, int tentativas) {
    const std::string name = path.filename().string();
    record("enviar_relatorio_para_servidor(" + name + ")");
    try {
        _warmup_server_if_needed();
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return OpResult::failure("Arquivo não encontrado");
        // Unpaired, the server would refuse the call; it is not made at all.
        const std::string company = _get_local_company_id();
        if (company.empty()) return OpResult::failure("Servidor central não configurado");

        ReportPlace place;
        // A blank date counts as none given. A real one is used as it stands, and the subfolder
        // then stays empty.
        const std::string given = data_relatorio ? text::trim(*data_relatorio) : "";
        if (!given.empty()) {
            place.report_date = given;
        } else {
            // When the company's own reports folder cannot be determined, the place is judged
            // against the general one.
            std::optional<fs::path> root;
            try {
                root = config::get_company_reports_dir(company);
            } catch (const std::exception&) {}
            place = _report_place(path, root ? *root : config::globals().RELATORIOS_SALVOS_DIR);
        }

        http_client::Headers headers;
        // The token is optional here, unlike in the other uploads: without one the header is left
        // out and the request is still made.
        if (const std::string token = _get_local_api_token(); !token.empty())
            headers.emplace_back("X-API-Token", token);
        const std::string url = config::server_url() + "/upload-report?company_id=" + percent_encode(company);

        std::string last_error = "nenhuma tentativa";
        http_client::Connections connection;  // one for every attempt
        // Zero or a negative count still gives one attempt.
        const int attempts = std::max(1, tentativas);
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            // Reports are written whole under a temporary name first: the file
            // itself is streamed.
            std::error_code read_ec;
            // Checked again on each attempt, so a file that is absent for a moment costs one
            // attempt and its wait, not the whole upload.
            if (!fs::is_regular_file(path, read_ec)) {
                last_error = "não foi possível ler " + name;
            } else {
                auto reply = http_client::perform({.method = "POST",
                                                   .url = url,
                                                   .headers = headers,
                                                   .form = {{.name = "report_date", .data = place.report_date},
                                                            {.name = "subfolder", .data = place.subfolder},
                                                            file_part(path, name, "application/octet-stream")},
                                                   .timeout_seconds = static_cast<double>(timeout_seconds),
                                                   .connections = &connection});
                if (reply.error.empty() && reply.status == 200)
                    return OpResult::success("Relatório " + name + " enviado com sucesso");
                if (!reply.error.empty()) {
                    last_error = reply.error;
                    // The pause affects later calls that check it, such as the CSV upload; this
                    // loop carries on.
                    if (is_timeout(last_error)) _activate_server_cooldown(30.0);
                } else {
                    last_error = std::to_string(reply.status) + " - " + reply.body;
                }
            }
            // The wait grows as in the shared loop: 2 s, 4 s, 6 s, one after each failed attempt.
            pause(2.0 * attempt);
        }
        return OpResult::failure("Erro ao enviar relatório " + name + ": " + last_error);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

void enviar_relatorio_para_servidor_async(const fs::path& path, const std::optional<std::string>& data_relatorio) {
    record("enviar_relatorio_para_servidor_async(" + path.filename().string() + ")");
    try {
        // Path and date are copied into the thread, which can outlive the caller's arguments.
        std::thread([path, data_relatorio] {
            background::Job running;
            (void)enviar_relatorio_para_servidor(path, data_relatorio);
        }).detach();
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Erro ao iniciar thread de envio de relatório: {}", e.what());
    }
}

// ---- the full push ----

namespace {

// Runs one step of the full push; a failure is only worth a debug line, the
// next step runs.
void step(const OpResult& r) {
    // The upload has already run when this is entered, because its result is the argument; only
    // the outcome is handled here.
    if (!r.ok) logging_config::get_logger()->debug("Envio ao servidor central: {}", r.message);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    // An empty path means nothing is configured and counts as no file.
    return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

void enviar_ambas_especies() {
    record("enviar_ambas_especies");
    try {
        const auto& g = config::globals();
        const fs::path program = g.BANCO_HISTORICO_DIR;
        // The uploads run one after another. A returned failure lets the next one go ahead, while
        // an exception from the configuration calls jumps to the catch and ends the push.
        for (const std::string& species : config::load_species()) {
            const auto csv = config::get_csv_path(species);
            // The species is passed explicitly in lower case, so it is not derived from the file
            // name. A species without a record file is skipped silently.
            if (csv && is_file(*csv)) step(enviar_csv_para_servidor(*csv, text::lower(species)));
        }
        // Sent without a check for the file: if it is missing, the upload answers with a failure
        // and leaves a debug line.
        step(enviar_especies_para_servidor());
        if (is_file(program / "ferros_cidade.json"))
            step(enviar_ferros_cidade_para_servidor(program / "ferros_cidade.json"));
        // The configured order file wins; the one in the program folder is used only when the
        // first does not exist, so at most one is sent.
        if (is_file(g.CITY_ORDER_CONFIG)) step(enviar_city_order_para_servidor(g.CITY_ORDER_CONFIG));
        else if (is_file(program / "city_order_config.json"))
            step(enviar_city_order_para_servidor(program / "city_order_config.json"));
        if (is_file(program / "ferros_fechados_principal.json"))
            step(enviar_ferros_fechados_para_servidor(program / "ferros_fechados_principal.json"));
        if (is_file(program / "banco_rastreabilidade.db"))
            step(enviar_banco_para_servidor(program / "banco_rastreabilidade.db"));
        step(enviar_dados_curral_para_servidor_zip());
    } catch (const std::exception& e) {
        logging_config::get_logger()->warn("Erro ao sincronizar tudo: {}", e.what());
    }
}

// ---- the background full push: one at a time, in a child when it can ----

namespace {
WorkerSlot& full_push_slot() {
    static auto* s = new WorkerSlot("ambas");  // never destroyed: see sleeper_state()
    return *s;
}
}  // namespace

bool _full_push_active() { return full_push_slot().active(); }

void enviar_ambas_especies_async() {
    record("enviar_ambas_especies_async");
    // The hosted server keeps no desktop to mirror; an unpaired desktop has
    // nowhere to send.
    if (config::is_server_mode() || !paired().ok()) return;
    full_push_slot().start([] { enviar_ambas_especies(); });
}

// ---- the debounced push ----

namespace {

// One pending timer at most: a request moves its moment on, and the timer
// thread waits again until the newest moment has passed. A burst of saves
// costs a lock each, never a thread each.
struct Debounce {
    // Guards all the fields below; the wait gives it up while the timer sleeps.
    std::mutex mutex;
    std::condition_variable wake;
    // True from the start of a timer until it fires or is discarded; while it is true, a request
    // only changes `due`.
    bool pending = false;
    std::chrono::steady_clock::time_point due{};
    std::uint64_t generation = 0;  // moved on by a discard: the waiting timer then ends without a push
};
Debounce& debounce() {
    static auto* d = new Debounce;  // never destroyed: a timer may still wait on it at exit
    return *d;
}

void debounce_timer() {
    auto& d = debounce();
    {
        std::unique_lock lock(d.mutex);
        const auto mine = d.generation;
        for (;;) {
            // Returns without clearing `pending`, which may by now belong to a newer timer started
            // after the discard.
            if (d.generation != mine) return;
            const auto due = d.due;
            // Only a timeout with the moment and generation unchanged ends the wait. Saves at 0 s
            // and 1.5 s with a delay of 2 s set the moment to 2 s, then 3.5 s: the timer wakes at
            // 2 s, sees the new moment and waits on until 3.5 s. Spurious wake-ups also just loop.
            if (d.wake.wait_until(lock, due) == std::cv_status::timeout && d.due == due && d.generation == mine) break;
        }
        // Cleared under the lock before the push begins, so a save made during the push starts a
        // new timer.
        d.pending = false;
    }
    // The lock is already released, so starting the push does not hold up new requests.
    if (!background::exiting()) enviar_ambas_especies_async();
}

}  // namespace

void _discard_pending_push() {
    auto& d = debounce();
    std::lock_guard lock(d.mutex);
    // The waiting timer compares this number with the one it began with; the wake-up lets it
    // notice at once and not at its due moment.
    ++d.generation;
    // Lets the next request start a timer of its own without waiting for the old thread to end.
    d.pending = false;
    d.wake.notify_all();
}

void agendar_envio_servidor(double delay) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "agendar_envio_servidor(%.1f)", delay);
    record(buf);
    try {
        if (config::is_server_mode()) return;
        // An infinite, NaN or negative delay would give no meaningful moment and becomes 2 s. Zero
        // is accepted and fires at once.
        if (!std::isfinite(delay) || delay < 0) delay = 2.0;
        const auto due =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
        auto& d = debounce();
        {
            std::lock_guard lock(d.mutex);
            // Must be worked out before `due` is overwritten on the next line.
            const bool sooner = d.pending && due < d.due;
            d.due = due;
            if (!d.pending) {
                d.pending = true;
                try {
                    // The new thread first blocks on the mutex held here, so it sees `due` and
                    // `pending` already set.
                    std::thread(debounce_timer).detach();
                } catch (...) {
                    // Starting a thread can fail. If the flag stayed set, later requests would
                    // rely on a timer that does not exist and no push would follow. The rethrown
                    // error is swallowed by the outer catch.
                    d.pending = false;
                    throw;
                }
            } else if (sooner) {
                // Only an earlier moment needs a wake-up: a timer sleeping until 10 s would
                // otherwise miss a new moment at 2 s. A later one is found when the old moment
                // passes.
                d.wake.notify_all();
            }
        }
        logging_config::get_logger()->debug("Envio para o servidor central agendado em {:.1f}s", delay);
    } catch (...) {}
}

}  // namespace db_server_sync
