#include "server/services/company_access.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::company_access {

namespace fs = std::filesystem;
using company_context::canonical_company_id;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

[[noreturn]] void refuse(const char* text) { throw ApiError(403, text); }

// A token the company once issued to its desktop and has since replaced says
// so, so that desktop asks for a new pairing instead of failing quietly.
[[noreturn]] void refuse_token(std::string_view company, std::string_view token) {
    if (desktop_token_revoked(company, token)) throw ApiError(401, kRevokedDesktopToken);
    refuse("Token de API inválido para esta empresa");
}

std::string canon(std::string_view id) {
    try {
        return canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// ---- the parsed registry, keyed by the file's fingerprint ----

struct Registry {
    std::string fingerprint;
    std::unordered_map<std::string, Json> by_id;            // first record of each canonical id
    std::unordered_map<std::string, std::string> by_email;  // folded e-mail -> id of its first record
};

std::string folded_email(std::string_view email) { return text::lower(text::trim(email)); }

std::shared_mutex& registry_mutex() {
    static std::shared_mutex m;
    return m;
}
Registry& registry() {
    static Registry r;
    return r;
}

Registry parse_registry(const fs::path& path, std::string fingerprint) {
    Registry r;
    r.fingerprint = std::move(fingerprint);
    auto list = json_utils::read_file(path);
    if (!list || !list->is_array()) return r;
    for (auto& rec : *list) {
        if (!rec.is_object()) continue;
        const std::string id = canon(json_utils::get_text(rec, "company_id"));
        if (id.empty()) continue;
        const std::string email = folded_email(json_utils::get_text(rec, "email"));
        if (!email.empty()) r.by_email.try_emplace(email, id);
        r.by_id.try_emplace(id, std::move(rec));
    }
    return r;
}

// A look-up over the registry as the file now is (parsed again only when its
// fingerprint changed).
template <typename Find>
std::optional<Json> with_registry(Find find) {
    const fs::path path = companies_file();
    const std::string fp = file_fingerprint::fingerprint(path);
    {
        std::shared_lock read(registry_mutex());
        if (registry().fingerprint == fp) return find(registry());
    }
    Registry fresh = parse_registry(path, fp);
    std::optional<Json> found = find(fresh);
    std::unique_lock write(registry_mutex());
    registry() = std::move(fresh);
    return found;
}

std::optional<Json> record_of(const Registry& r, const std::string& id) {
    auto it = r.by_id.find(id);
    if (it == r.by_id.end()) return std::nullopt;
    return it->second;
}

std::optional<Json> registry_record(const std::string& id) {
    return with_registry([&](const Registry& r) { return record_of(r, id); });
}

std::optional<Json> registry_record_by_email(const std::string& email) {
    return with_registry([&](const Registry& r) -> std::optional<Json> {
        auto it = r.by_email.find(email);
        return it == r.by_email.end() ? std::nullopt : record_of(r, it->second);
    });
}

// A value that says nothing: null, blank text, an empty object or list.
bool blank(const Json& v) {
    return v.is_null() || (v.is_string() && text::trim(v.get<std::string>()).empty()) ||
           ((v.is_object() || v.is_array()) && v.empty());
}

// Threads of this process wait here; other processes on the lock file.
std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

Json read_list_for_update(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::array();
    auto j = json_utils::read_file(path);
    if (!j) return Json::array();
    if (j->is_array()) return *j;
    // A file holding one record object keeps it as the list's first record.
    if (j->is_object() && !j->empty()) return Json::array({*j});
    return Json::array();
}

// The secrets of a record as stored in the file: sealed when they can be,
// each bound to its own field.
Json sealed_for_file(Json record) {
    if (!record.is_object()) return record;
    for (const char* field : {"api_token", "close_report_password", "desktop_token", "desktop_password"}) {
        auto it = record.find(field);
        if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        if (auto s = tenant_secrets::seal(it->get<std::string>(), field)) *it = *s;
    }
    return record;
}

bool is_hosted() { return config::is_server_mode(); }

SessionLookup& lookup_slot() {
    static SessionLookup f = session_store::get_session_from_request;
    return f;
}

// The paired company and its token (desktop): what an outside peer must show.
bool paired_token_admits(const std::string& company, std::string_view token) {
    if (is_hosted() || token.empty()) return false;
    try {
        const std::string paired = canon(db_server_sync::_get_local_company_id());
        const std::string paired_token = text::trim(db_server_sync::_get_local_api_token());
        if (paired.empty() || paired_token.empty()) return false;
        if (!company.empty() && company != paired) return false;
        return tenant_secrets::tokens_equal(paired_token, token);
    } catch (...) {
        return false;
    }
}

std::string query_company(const Request& request) { return canon(request.query("company_id").value_or("")); }

void set_company(Request& request, const std::string& company) {
    request.company_id = company;
    company_context::set_current_company(company);
}

std::string body_company(const Request& request) {
    auto j = request.json();
    if (!j || !j->is_object()) return "";
    auto it = j->find("company_id");
    if (it == j->end() || !it->is_string()) return "";
    return text::trim(it->get<std::string>());
}

}  // namespace

fs::path companies_file() { return config::get_license_dir() / "companies.json"; }

void forget_registry_cache() {
    std::unique_lock write(registry_mutex());
    registry() = Registry{};
}

std::optional<Json> get_company_record(std::string_view company_id) {
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return std::nullopt;
        auto file = registry_record(id);
        if (db_auth::db_enabled()) {
            if (auto row = db_auth::get_company_by_id_db(id, false)) return merge_company_record(*row, file);
        }
        return file;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Json> get_file_company_record(std::string_view company_id) {
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return std::nullopt;
        return registry_record(id);
    } catch (...) {
        return std::nullopt;
    }
}

bool update_company_list(const std::function<bool(Json& companies)>& change) {
    // A nested call would wait for the lock file this thread already holds.
    static thread_local bool inside = false;
    if (inside) {
        log().error("Erro ao salvar companies.json: escrita aninhada no mesmo registro");
        return false;
    }
    const fs::path path = companies_file();
    try {
        std::lock_guard guard(writer_mutex());
        inside = true;
        struct Leave {
            ~Leave() { inside = false; }
        } leave;
        fs::create_directories(path.parent_path());
        platform::ExclusiveFileLock lock(fs::path(path) += ".lock");
        Json list = read_list_for_update(path);
        if (!change(list)) return true;
        if (!list.is_array()) throw std::runtime_error("the registry is not a list");
        for (auto& rec : list) rec = sealed_for_file(std::move(rec));
        const auto r = files::write_atomic(path, json_utils::dumps_indented(list, 2));
        if (!r.ok) throw std::runtime_error(r.message);
        try {
            utils::ocultar_arquivo(path);
        } catch (...) {}
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar companies.json: ") + e.what());
        return false;
    } catch (...) {
        log().error("Erro ao salvar companies.json: erro desconhecido");
        return false;
    }
}

bool save_company_list(const Json& companies) {
    if (!companies.is_array()) return false;
    return update_company_list([&](Json& list) {
        list = companies;
        return true;
    });
}

void save_company_record(const Json& record) {
    if (!record.is_object()) return;
    const std::string id = canon(json_utils::get_text(record, "company_id"));
    if (id.empty()) return;
    update_company_list([&](Json& list) {
        for (auto& rec : list) {
            if (!rec.is_object() || canon(json_utils::get_text(rec, "company_id")) != id) continue;
            for (auto it = record.begin(); it != record.end(); ++it) rec[it.key()] = it.value();
            return true;
        }
        list.push_back(record);
        return true;
    });
    // The table gets the token only when the record names one: a save of
    // other fields must not blank it there.
    if (db_auth::db_enabled() && record.contains("api_token")) {
        try {
            db_auth::update_company_db(id, {{"api_token", json_utils::get_text(record, "api_token")}});
        } catch (...) {}
    }
}

Json merge_company_record(const Json& row, const std::optional<Json>& file) {
    Json out = file && file->is_object() ? *file : Json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!blank(it.value()) || !out.contains(it.key()) || blank(out[it.key()])) out[it.key()] = it.value();
    return out;
}

std::optional<Json> get_file_company_by_email(std::string_view email) {
    try {
        const std::string wanted = folded_email(email);
        if (wanted.empty()) return std::nullopt;
        return registry_record_by_email(wanted);
    } catch (...) {
        return std::nullopt;
    }
}

std::string get_company_api_token(std::string_view company_id) {
    auto rec = get_company_record(company_id);
    if (!rec) return "";
    const std::string stored = text::trim(json_utils::get_text(*rec, "api_token"));
    if (stored.empty()) return "";
    return text::trim(tenant_secrets::open(stored, "api_token").value_or(""));
}

std::optional<std::string> get_company_close_report_password(std::string_view company_id) {
    auto rec = get_company_record(company_id);
    if (!rec) return "";
    const std::string stored = text::trim(json_utils::get_text(*rec, "close_report_password"));
    if (stored.empty()) return "";
    auto opened = tenant_secrets::open(stored, "close_report_password");
    if (!opened) return std::nullopt;
    return text::trim(*opened);
}

void set_company_api_token(std::string_view company_id, std::string_view token) {
    save_company_record({{"company_id", std::string(company_id)}, {"api_token", std::string(token)}});
}

std::string generate_company_api_token(std::string_view company_id) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("gerador aleatório indisponível");
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    set_company_api_token(company_id, token);
    return token;
}

bool verify_company_api_token(std::string_view company_id, std::string_view token) {
    const std::string given = text::trim(token);
    if (given.empty()) return false;
    auto rec = get_company_record(company_id);
    if (!rec) return false;
    const std::string stored = text::trim(json_utils::get_text(*rec, "api_token"));
    const std::string opened = stored.empty() ? "" : text::trim(tenant_secrets::open(stored, "api_token").value_or(""));
    // Both compared, so the time does not tell which of the two matched.
    const bool api = !opened.empty() && tenant_secrets::tokens_equal(opened, given);
    const bool desktop = desktop_token_matches(*rec, given);
    return api || desktop;
}

bool desktop_token_matches(const Json& record, std::string_view token) {
    const std::string given = text::trim(token);
    const std::string stored = text::trim(json_utils::get_text(record, "desktop_token"));
    if (given.empty() || stored.empty()) return false;
    const std::string opened = text::trim(tenant_secrets::open(stored, "desktop_token").value_or(""));
    return !opened.empty() && tenant_secrets::tokens_equal(opened, given);
}

bool desktop_token_revoked(std::string_view company_id, std::string_view token) {
    const std::string given = text::trim(token);
    if (given.empty()) return false;
    auto rec = get_company_record(company_id);
    if (!rec) return false;
    auto it = rec->find("desktop_revoked_sha256");
    if (it == rec->end() || !it->is_array()) return false;
    const std::string digest = tenant_secrets::session_digest(given);
    bool found = false;
    for (const auto& d : *it)
        if (d.is_string() && tenant_secrets::tokens_equal(d.get<std::string>(), digest)) found = true;
    return found;
}

bool token_admits(std::string_view company, std::string_view token) {
    const std::string id = canon(company);
    return verify_company_api_token(id, token) || paired_token_admits(id, token);
}

std::string request_token(const Request& request) {
    auto h = request.header("X-API-Token");
    if (h && !text::trim(*h).empty()) return text::trim(*h);
    return text::trim(request.query("token").value_or(""));
}

void set_session_lookup(SessionLookup lookup) {
    lookup_slot() = lookup ? std::move(lookup) : SessionLookup(session_store::get_session_from_request);
}

std::optional<std::string> session_company(const Request& request) {
    try {
        auto s = lookup_slot()(request);
        if (!s) return std::nullopt;
        const std::string id = canon(s->company_id);
        if (id.empty()) return std::nullopt;
        return id;
    } catch (...) {
        return std::nullopt;
    }
}

void require_company_token(Request& request, const std::optional<std::string>& company_id) {
    const auto session = session_company(request);
    if (session) request.company_id = *session;
    const std::string claimed = canon(company_id.value_or(query_company(request)));
    if (session && !claimed.empty() && claimed != *session) refuse("company_id não confere com a sessão");
    const std::string company = !claimed.empty() ? claimed : session.value_or("");
    if (company.empty()) refuse("company_id obrigatório");
    if (!get_company_record(company) && !paired_token_admits(company, request_token(request)))
        refuse("Empresa não encontrada");
    if (session) return;
    if (!token_admits(company, request_token(request))) refuse_token(company, request_token(request));
}

void require_company_access(Request& request, const std::optional<std::string>& company_id) {
    const bool hosted = is_hosted();
    // A local client of the desktop is the plant's own machine or network;
    // a peer from outside (the tunnel) must prove the company like on the server.
    if (!hosted && !request.from_outside) return;
    // A call the hosted server relayed proves the paired company by its
    // signature: the token itself never travels. The gate checked it already
    // (a second check would see a replay); without the gate it is checked here.
    if (!hosted && request.relay_proven && request.company_id && !request.company_id->empty()) {
        set_company(request, canon(*request.company_id));
        return;
    }
    if (!hosted && !request.relay_proven && request.header("x-relay-signature")) {
        const auto relayed = desktop_relay::check_relay_signature(request);
        if (relayed.outcome == desktop_relay::RelayCheck::Outcome::Busy) throw ApiError(503, desktop_relay::kRelayBusy);
        if (relayed.company) {
            set_company(request, *relayed.company);
            return;
        }
    }
    const auto session = session_company(request);
    std::string company = canon(company_id.value_or(query_company(request)));
    if (company.empty()) company = canon(body_company(request));
    if (company.empty() && session) company = *session;
    const std::string token = request_token(request);
    if (company.empty() && !hosted) company = canon(db_server_sync::_get_local_company_id());
    if (company.empty()) refuse("company_id obrigatório");
    if (!get_company_record(company) && !paired_token_admits(company, token)) refuse("Empresa não encontrada");
    if (session) {
        if (company != *session) refuse("company_id não confere com a sessão");
        set_company(request, *session);
        return;
    }
    if (!token_admits(company, token)) refuse_token(company, token);
    set_company(request, company);
}

std::string _resolve_company_id(const Request& request) {
    try {
        if (request.company_id && !request.company_id->empty()) return *request.company_id;
        if (!request.cookie("session_token")) return "";
        auto s = lookup_slot()(request);
        return s ? s->company_id : "";
    } catch (...) {
        return "";
    }
}

std::optional<std::string> _get_company_id_from_request(const Request* request) {
    auto current = [] { return company_context::get_current_company(); };
    try {
        if (!request) {
            auto c = current();
            return c && !c->empty() ? c : std::nullopt;
        }
        const Request& r = *request;
        const bool hosted = is_hosted();
        if (hosted && r.company_id && !r.company_id->empty()) return canon(*r.company_id);
        const std::string named[] = {query_company(r), canon(r.header("X-Company-Id").value_or(""))};
        for (const auto& n : named) {
            if (n.empty()) continue;
            // On the server a company the request only names must be proven.
            if (!hosted || verify_company_api_token(n, request_token(r)) || session_company(r) == n) return n;
        }
        if (r.company_id && !r.company_id->empty()) return canon(*r.company_id);
        if (auto c = current(); c && !c->empty()) return c;
        const std::string resolved = canon(_resolve_company_id(r));
        if (!resolved.empty()) return resolved;
    } catch (...) {}
    return std::nullopt;
}

std::optional<Response> _check_app_access(const Request& request, std::string_view slug) {
    const std::string company = _resolve_company_id(request);
    if (company.empty()) return std::nullopt;
    auto rec = get_company_record(company);
    if (!rec) return std::nullopt;
    const std::string allowed = text::trim(json_utils::get_text(*rec, "allowed_apps"));
    if (allowed.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= allowed.size()) {
        size_t comma = allowed.find(',', start);
        if (comma == std::string::npos) comma = allowed.size();
        if (text::trim(std::string_view(allowed).substr(start, comma - start)) == slug) return std::nullopt;
        start = comma + 1;
    }
    return Response::redirect("/hub/", 302);
}

}  // namespace server::company_access
