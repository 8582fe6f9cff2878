#include "server/tenant/session_store.hpp"

#include <chrono>
#include <mutex>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"

namespace server::session_store {

namespace fs = std::filesystem;
using auth_middleware::CompanySession;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Threads of this process exclude each other here; processes through the lock file.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

double number_of(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        try {
            return std::stod(it->get<std::string>());
        } catch (...) {}
    }
    return 0;
}

CompanySession from_json(const Json& entry) {
    CompanySession s;
    s.company_id = json_utils::get_text(entry, "company_id");
    s.created_at = number_of(entry, "created_at");
    s.expires_at = number_of(entry, "expires_at");
    auto panel = entry.find("panel");
    s.panel = panel != entry.end() && panel->is_boolean() && panel->get<bool>();
    return s;
}

Json read_sessions() {
    auto j = json_utils::read_file(sessions_file());
    if (!j || !j->is_object()) return Json::object();
    return *j;
}

bool write_sessions(const Json& sessions) {
    const auto r = files::write_atomic(sessions_file(), json_utils::dumps_indented(sessions, 2), {.mode = 0600});
    if (!r.ok) log().error("Erro ao salvar sessions.json: " + r.message);
    return r.ok;
}

std::optional<CompanySession> from_database(std::string_view token) {
    auto row = db_auth::get_session_db(token);
    if (!row || !row->is_object()) return std::nullopt;
    return from_json(*row);
}

std::optional<CompanySession> from_file(std::string_view token) {
    const std::string digest = tenant_secrets::session_digest(token);
    const double now = now_seconds();
    std::lock_guard guard(file_mutex());
    platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
    Json sessions = read_sessions();
    std::optional<CompanySession> found;
    bool purged = false;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (!it->is_object() || number_of(*it, "expires_at") <= now) {
            it = sessions.erase(it);
            purged = true;
            continue;
        }
        if (it.key() == digest) found = from_json(*it);
        ++it;
    }
    if (purged) write_sessions(sessions);
    return found;
}

}  // namespace

fs::path sessions_file() { return config::get_license_dir() / "sessions.json"; }

std::optional<CompanySession> find_session(std::string_view token) {
    if (token.empty()) return std::nullopt;
    try {
        auto s = db_auth::db_enabled() ? from_database(token) : from_file(token);
        if (s && s->company_id.empty()) return std::nullopt;
        return s;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler sessão: ") + e.what());
    } catch (...) {}
    return std::nullopt;
}

std::optional<CompanySession> get_session_from_request(const Request& request) {
    auto token = request.cookie("session_token");
    if (!token) return std::nullopt;
    return find_session(*token);
}

bool save_file_session(std::string_view token, const CompanySession& session) {
    try {
        std::lock_guard guard(file_mutex());
        platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
        Json sessions = read_sessions();
        sessions[tenant_secrets::session_digest(token)] = {{"company_id", session.company_id},
                                                           {"created_at", session.created_at},
                                                           {"expires_at", session.expires_at},
                                                           {"panel", session.panel}};
        return write_sessions(sessions);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar sessions.json: ") + e.what());
        return false;
    }
}

bool remove_file_session(std::string_view token) {
    try {
        std::lock_guard guard(file_mutex());
        platform::ExclusiveFileLock lock(fs::path(sessions_file()) += ".lock");
        Json sessions = read_sessions();
        if (sessions.erase(tenant_secrets::session_digest(token)) == 0) return true;
        return write_sessions(sessions);
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar sessions.json: ") + e.what());
        return false;
    }
}

}  // namespace server::session_store
