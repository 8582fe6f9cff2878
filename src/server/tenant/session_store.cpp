#include "server/tenant/session_store.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "server/middleware/database_unavailable.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/db_work.hpp"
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

// Digests the table did not know lately, oldest first; a full list forgets its
// oldest (one query more for it, no harm).
class UnknownDigests {
public:
    bool known_unknown(const std::string& digest) {
        std::lock_guard lock(mutex_);
        expire(std::chrono::steady_clock::now());
        return until_.contains(digest);
    }
    void remember(const std::string& digest) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        expire(now);
        while (until_.size() >= kMaxUnknown && !order_.empty()) {
            until_.erase(order_.front().second);
            order_.pop_front();
        }
        const auto until = now + std::chrono::seconds(kUnknownSeconds);
        if (until_.insert_or_assign(digest, until).second) order_.emplace_back(until, digest);
    }

private:
    void expire(std::chrono::steady_clock::time_point now) {
        while (!order_.empty() && order_.front().first <= now) {
            until_.erase(order_.front().second);
            order_.pop_front();
        }
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> until_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

UnknownDigests& unknown_digests() {
    static UnknownDigests u;
    return u;
}

std::optional<CompanySession> from_database(std::string_view token) {
    const std::string digest = tenant_secrets::session_digest(token);
    if (unknown_digests().known_unknown(digest)) return std::nullopt;
    auto row = db_work::run<std::optional<Json>>([t = std::string(token)] { return db_auth::get_session_db(t); });
    // No answer: nothing is learnt about the token (the request is answered 503).
    if (!row || database_unavailable::noted()) return std::nullopt;
    if (!*row || !(*row)->is_object()) {
        unknown_digests().remember(digest);
        return std::nullopt;
    }
    return from_json(**row);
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

}  // namespace server::session_store
