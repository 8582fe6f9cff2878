/*
 * Stores per-company webhook settings, records outgoing events in the tenant database and posts
 * them as signed JSON until they are delivered or run out of retries. send_webhook writes a
 * pending row for each active configuration that matches, then hands the pair of ids to the task
 * queue or to an in-process pool of threads. Both routes end in attempt_delivery, which reloads
 * the rows, posts, writes the outcome and returns the delay before another try, or nothing when
 * the chain ends. The event row is thus the shared state: its status and attempts decide what
 * happens next, so it must be recorded before it is handed over. Configuration secrets are sealed
 * before storage and opened on reading, and view leaves them out.
 */
#include "admin/services/webhooks.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "admin/services/task_queue.hpp"
#include "admin/services/tenant_rows.hpp"
#include "core/config/company_context.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/pool.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/structured_logging.hpp"

namespace webhooks {

namespace {

namespace db = server::db_models;
using server::tenant::Dialect;

// Passed to both seal and open, so the two calls have to keep using the same name.
constexpr const char* kSecretField = "webhook_secret";
// Limits how much of an answer is read; only its first 500 characters end up in the result.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Used both for connecting and for the request as a whole.
constexpr double kTimeoutSeconds = 30.0;

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("webhooks");
    return l;
}

// Throws when there is no engine, so callers need no separate check; attempt_delivery turns that
// exception into a logged end of the chain.
Dialect dialect() {
    auto engine = db::get_engine();
    if (!engine) throw std::runtime_error("tenant database unavailable");
    return engine->dialect();
}

// Returns an SQL expression to be joined into the statement, not a value to bind. The SQLite form
// gives text with milliseconds, such as "2024-05-01 10:00:00.250".
std::string now_sql(Dialect d) { return d == Dialect::Postgres ? "now()" : "strftime('%Y-%m-%d %H:%M:%f', 'now')"; }

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af". signature_matches
// relies on the lowercase form when it compares.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

// HMAC-SHA256 of the body. The buffer has room for the largest digest OpenSSL knows, so len, set
// by the call, says how much of it to use: 32 bytes here, hence 64 hex digits.
std::string hmac_hex(const std::string& key, const std::string& body) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac.data(), &len);
    return hex(mac.data(), len);
}

// Gives 64 hex digits from 32 random bytes. A failing generator throws, because going on would
// yield a secret made of the zeros the array starts with.
std::string random_secret() {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("random source failed");
    return hex(raw.data(), raw.size());
}

// Missing and empty both become nothing, which view and history show as null. A SQLite time ending
// in ".250" comes out ending in ".250000", and one ending in ".000" loses its fraction.
std::optional<std::string> iso(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    return tenant_rows::tidy_iso(*v);
}

// NULL and text that does not parse both become JSON null, so a damaged column does not stop the
// row from loading. Callers then test is_object() before using the value.
Json json_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json_utils::parse(*text).value_or(Json(nullptr));
}

// The order here is a contract with config_from_row, which reads the cells by position 0 to 9; a
// column added or moved must change in both.
std::string config_columns(Dialect d) {
    using tenant_rows::text_of;
    return text_of("id") + ", company_id, event_type, url, secret, " + text_of("is_active") + ", " +
           text_of("headers") + ", " + text_of("retry_policy") + ", " + tenant_rows::iso_of(d, "created_at") + ", " +
           tenant_rows::iso_of(d, "updated_at");
}

WebhookConfig config_from_row(const tenant_rows::Row& r) {
    WebhookConfig c;
    c.id = text::parse_int(r[0].value_or("0")).value_or(0);
    c.company_id = r[1].value_or("");
    c.event_type = r[2].value_or("");
    c.url = r[3].value_or("");
    const std::string stored = r[4].value_or("");
    // A stored secret that cannot be opened still counts as set.
    c.has_secret = !stored.empty();
    // The secret is left empty both when none is stored and when opening fails; has_secret, set
    // from the stored text, tells the two apart.
    c.secret = stored.empty() ? "" : server::tenant_secrets::open(stored, kSecretField).value_or("");
    c.is_active = tenant_rows::truthy(r[5]);
    c.headers = json_or_null(r[6]);
    c.retry_policy = json_or_null(r[7]);
    c.created_at = iso(r[8]);
    c.updated_at = iso(r[9]);
    return c;
}

// The where text is joined into the statement as it is, so callers pass fixed SQL with
// placeholders and put every value in binds.
std::vector<WebhookConfig> select_configs(soci::session& sql, const std::string& where, tenant_rows::Named binds) {
    std::vector<WebhookConfig> out;
    for (const auto& r : tenant_rows::select(
             sql, "SELECT " + config_columns(dialect()) + " FROM webhook_configs " + where, std::move(binds))) {
        out.push_back(config_from_row(r));
    }
    return out;
}

// An empty secret stays empty instead of being sealed, since config_from_row takes empty text to
// mean that none is set. A failed seal throws, so the plain secret is never written in its place.
std::string sealed(const std::string& secret) {
    if (secret.empty()) return "";
    auto s = server::tenant_secrets::seal(secret, kSecretField);
    if (!s) throw std::runtime_error("webhook secret could not be sealed");
    return *s;
}

// Opens a session of its own because create_config calls it after its writing session has ended
// with an exception.
bool exists(const std::string& company, const std::string& event_type) {
    bool found = false;
    db::get_readonly_session([&](soci::session& sql) {
        found = !tenant_rows::select(sql, "SELECT 1 FROM webhook_configs WHERE company_id = :c AND event_type = :e",
                                     {{"c", company}, {"e", event_type}})
                     .empty();
    });
    return found;
}

std::string lower(std::string s) { return text::lower(s); }

// The first `n` characters of UTF-8 text (a code point is never cut).
std::string first_characters(const std::string& s, std::size_t n) {
    // Counts only bytes that start a character, skipping continuation bytes (10xxxxxx). With
    // "ação" and n = 2, the third start is found at byte 3, so the result is the 3 bytes of "aç".
    // Text of n characters or fewer is returned whole.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
    }
    return s;
}

// Headers a configuration may never set: the signature is ours, and the
// framing of the request is the client's.
bool protected_header(const std::string& name) {
    const std::string n = lower(name);
    return n == "x-webhook-signature" || n == "host" || n == "content-length" || n == "transfer-encoding";
}

// A line break inside a name or value would end the header line and begin another, and a NUL would
// cut the text short wherever it is read as a C string.
bool clean_header(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A value counts only if it is a JSON number; a missing key or a text such as "5" falls back to
// DEFAULT_RETRY_POLICY key by key, so a partial policy works. The fallback argument matters only
// for a key the default policy lacks.
double number_of(const Json& policy, const char* key, double fallback) {
    if (policy.is_object()) {
        auto it = policy.find(key);
        if (it != policy.end() && it->is_number()) return it->get<double>();
    }
    return DEFAULT_RETRY_POLICY().value(key, fallback);
}

// Turns any exception into an empty string, which send_webhook treats as "no company found" and
// moves on to its next source.
std::string canon(std::string_view id) {
    try {
        return company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// ---- the executor without a broker ----

// A few threads that run deliveries when they are due: waiting retries hold
// no thread, and the queue is bounded, so a flood of events cannot take the
// process's memory or threads.
class Executor {
public:
    static constexpr std::size_t kMaxQueued = 10'000;
    static constexpr int kThreads = 4;

    // Leaked on purpose: its detached threads may still wait at exit.
    static Executor& instance() {
        static Executor* e = new Executor();
        return *e;
    }

    // Returns false without taking the job when the queue is full; the caller must then deal with
    // the event. The limit counts waiting jobs, including retries not yet due, but not the ones
    // running. A negative delay means now.
    bool post(std::function<void()> job, double delay_seconds) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued) return false;
        // Threads start with the first accepted job, so a process that only uses the broker never
        // creates them. The mutex is already held, which protects started_.
        start_threads();
        const auto due =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(std::max(0.0, delay_seconds)));
        // Ordered by due time, so a job due sooner goes ahead of retries that were queued earlier.
        queue_.emplace(due, std::move(job));
        // Needed even when threads are in a timed wait: the new job may be due before the one they
        // are waiting for.
        wake_.notify_one();
        return true;
    }

    // Idle means nothing queued and nothing running. A retry due in 60 seconds still sits in the
    // queue, so a shorter timeout returns false.
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
    }

private:
    void start_threads() {
        if (started_) return;
        started_ = true;
        for (int i = 0; i < kThreads; ++i) std::thread([this] { loop(); }).detach();
    }

    // Each thread holds the mutex except while waiting or running a job. After every wait it goes
    // back to the top and looks at the queue again, because wake-ups can be spurious and another
    // thread may have taken the job or an earlier one may have arrived.
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // Copied rather than referenced: during the wait another thread can erase this entry.
            const auto due = queue_.begin()->first;
            if (due > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, due);
                continue;
            }
            auto job = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            // Raised before the lock is released, so wait_idle cannot see an empty queue while the
            // job taken from it is still to run.
            ++running_;
            // The job may call post for its retry, which locks this same mutex; holding it here
            // would deadlock and would also let only one delivery run at a time.
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A delivery records its own failures; nothing may end the thread.
            }
            lock.lock();
            // A retry is posted from inside the job, so it is already in the queue when the count
            // drops, and a chain of retries does not look idle between two tries.
            --running_;
            if (queue_.empty() && running_ == 0) idle_.notify_all();
        }
    }

    // Guards the queue, running_ and started_.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    // A multimap because several jobs can share a due time; those keep the order in which they
    // were added.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
    int running_ = 0;
    bool started_ = false;
};

// Closes an event without counting an attempt. Database errors are logged and not passed on, so
// callers can use it as a last step.
void mark_failed(long long event_id, const std::string& why) {
    try {
        db::get_session([&](soci::session& sql) {
            tenant_rows::execute(sql, "UPDATE webhook_events SET status = 'failed', last_error = :m WHERE id = :i",
                                 {{"m", why}, {"i", std::to_string(event_id)}});
        });
    } catch (const std::exception& e) {
        log().error("Falha ao registrar entrega de webhook: " + server::tenant::db_error_text(e));
    }
}

// Each retry is posted as a new job once the previous one has its result, so the chain does not
// nest and occupies no thread while it waits.
void run_locally(long long event_id, long long config_id, double delay) {
    const bool queued = Executor::instance().post(
        [event_id, config_id] {
            if (auto next = attempt_delivery(event_id, config_id)) run_locally(event_id, config_id, *next);
        },
        delay);
    // Without this the event would stay pending with nothing left to deliver it here.
    if (!queued) mark_failed(event_id, "fila de entrega cheia");
}

// Hands a recorded delivery over: to the task queue when it has a broker,
// else (or when the broker refuses it) to the executor.
void hand_over(long long event_id, long long config_id, double delay) {
    const auto app = task_queue::get_celery_app();
    if (app && app->broker_configured) {
        // The handler has to be known under the task name before a message with that name is sent;
        // repeated calls cost nothing.
        register_tasks();
        task_queue::SendOptions options;
        // The delay travels with the message, and the local route below uses the same delay if the
        // broker refuses it.
        options.countdown_seconds = delay;
        const auto sent =
            task_queue::send_task(kDeliverTask, Json::array({event_id, config_id}), Json::object(), options);
        if (sent.ok()) return;
        log().warning("Fila de tarefas recusou a entrega do webhook; entregando neste processo: " + sent.message);
    }
    run_locally(event_id, config_id, delay);
}

// The part of an event row that a delivery needs; attempts counts the posts already made.
struct EventRow {
    std::string event_type, status;
    Json payload;
    int attempts = 0;
};

// Nothing means the row does not exist. The cells are read by position, so the SELECT list and the
// indices below must change together.
std::optional<EventRow> load_event(soci::session& sql, long long id) {
    const auto rows = tenant_rows::select(sql,
                                          "SELECT event_type, status, " + tenant_rows::text_of("payload") + ", " +
                                              tenant_rows::text_of("attempts") + " FROM webhook_events WHERE id = :i",
                                          {{"i", std::to_string(id)}});
    if (rows.empty()) return std::nullopt;
    EventRow e;
    e.event_type = rows[0][0].value_or("");
    e.status = rows[0][1].value_or("");
    e.payload = json_or_null(rows[0][2]);
    e.attempts = static_cast<int>(text::parse_int(rows[0][3].value_or("0")).value_or(0));
    return e;
}

}  // namespace

// ---- constants and signature ----

const std::vector<std::string>& SUPPORTED_EVENTS() {
    // A static local, so the list is built on first use and callers may keep the reference.
    static const std::vector<std::string> events = {"sync.completed", "sync.failed",     "animal.registered",
                                                    "animal.updated", "gta.imported",    "backup.completed",
                                                    "backup.failed",  "company.deleted", "feature_flag.changed"};
    return events;
}

// Stands in for a missing policy and fills the gaps of a partial one through number_of. With these
// values the waits are 60, 120, 240, 480 and 960 seconds, and the sixth failed post ends the
// event.
const Json& DEFAULT_RETRY_POLICY() {
    static const Json policy = {
        {"max_retries", 5}, {"backoff_seconds", 60}, {"backoff_multiplier", 2}, {"max_backoff_seconds", 3600}};
    return policy;
}

std::string signed_body(const Json& payload) {
    return payload.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

std::string signature(const std::string& secret, const std::string& body) { return "sha256=" + hmac_hex(secret, body); }

// Accepts the digest with or without the "sha256=" prefix and in either letter case.
bool signature_matches(const std::string& secret, const std::string& body, const std::string& provided) {
    std::string given = provided;
    if (given.rfind("sha256=", 0) == 0) given = given.substr(7);
    const std::string expected = hmac_hex(secret, body);
    const bool plain_hex = !given.empty() && std::all_of(given.begin(), given.end(),
                                                         [](unsigned char c) { return std::isxdigit(c) != 0; });
    given = lower(given);
    // The length must match first, because the comparison below reads expected.size() bytes from
    // both buffers.
    if (!plain_hex || given.size() != expected.size()) return false;
    // Takes the same time wherever the first difference lies, unlike ==.
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// ---- configurations ----

Json view(const WebhookConfig& c) {
    // Carries has_secret in place of the secret itself.
    return {{"id", c.id},
            {"event_type", c.event_type},
            {"url", c.url},
            {"is_active", c.is_active},
            {"has_secret", c.has_secret},
            {"headers", c.headers},
            {"retry_policy", c.retry_policy},
            {"created_at", c.created_at ? Json(*c.created_at) : Json(nullptr)},
            {"updated_at", c.updated_at ? Json(*c.updated_at) : Json(nullptr)}};
}

std::vector<WebhookConfig> list_configs(const std::string& company_id) {
    std::vector<WebhookConfig> out;
    db::get_readonly_session([&](soci::session& sql) {
        out = select_configs(sql, "WHERE company_id = :c ORDER BY event_type, id", {{"c", company_id}});
    });
    return out;
}

// Filters by company as well as id, so another company's configuration looks the same as a missing
// one.
std::optional<WebhookConfig> get_config(const std::string& company_id, long long id) {
    std::vector<WebhookConfig> found;
    db::get_readonly_session([&](soci::session& sql) {
        found =
            select_configs(sql, "WHERE company_id = :c AND id = :i", {{"c", company_id}, {"i", std::to_string(id)}});
    });
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Returns nothing when the company already has a configuration for this event type. With no secret
// given, a random one is made; a secret given as an empty string is kept and leaves deliveries
// unsigned.
std::optional<WebhookConfig> create_config(const std::string& company_id, const NewConfig& n) {
    const std::string secret = n.secret ? *n.secret : random_secret();
    const Json policy = n.retry_policy.is_object() ? n.retry_policy : DEFAULT_RETRY_POLICY();
    std::optional<long long> id;
    try {
        db::get_session([&](soci::session& sql) {
            // Leaving the lambda here keeps id empty, which is how the duplicate is reported after
            // the session.
            if (!tenant_rows::select(sql, "SELECT 1 FROM webhook_configs WHERE company_id = :c AND event_type = :e",
                                     {{"c", company_id}, {"e", n.event_type}})
                     .empty())
                return;
            // Empty text marks "no headers". The statement then says NULL and the binds leave out
            // :h, so placeholders and binds have to be chosen by the same test.
            const std::string headers = n.headers.is_object() ? n.headers.dump() : "";
            const auto rows = tenant_rows::select(
                sql,
                "INSERT INTO webhook_configs (company_id, event_type, url, secret, is_active, headers, retry_policy) "
                "VALUES (:c, :e, :u, :s, :a, " +
                    std::string(headers.empty() ? "NULL" : ":h") + ", :p) RETURNING " + tenant_rows::text_of("id"),
                headers.empty() ? tenant_rows::Named{{"c", company_id},
                                                     {"e", n.event_type},
                                                     {"u", n.url},
                                                     {"s", sealed(secret)},
                                                     {"a", n.is_active ? "1" : "0"},
                                                     {"p", policy.dump()}}
                                : tenant_rows::Named{{"c", company_id},
                                                     {"e", n.event_type},
                                                     {"u", n.url},
                                                     {"s", sealed(secret)},
                                                     {"a", n.is_active ? "1" : "0"},
                                                     {"h", headers},
                                                     {"p", policy.dump()}});
            if (!rows.empty()) id = text::parse_int(rows[0][0].value_or("")).value_or(0);
        });
    } catch (const std::exception&) {
        // Two creates that both passed the read: the unique index let one in.
        if (exists(company_id, n.event_type)) return std::nullopt;
        // Any failure other than a duplicate goes on to the caller.
        throw;
    }
    if (!id) return std::nullopt;
    return get_config(company_id, *id);
}

// Reads the current row, lays the given changes over it and writes the result. Nothing is returned
// when the row is missing.
std::optional<WebhookConfig> update_config(const std::string& company_id, long long id, const Json& changes) {
    auto current = get_config(company_id, id);
    if (!current) return std::nullopt;
    WebhookConfig c = *current;
    // An absent key and an explicit null both mean "leave as it is". To clear headers or
    // retry_policy, a caller passes a value that is not an object, which is stored as NULL below.
    auto given = [&](const char* key) -> const Json* {
        auto it = changes.find(key);
        return it == changes.end() || it->is_null() ? nullptr : &*it;
    };
    // Kept apart from c so that the column is written only when a new secret was given; otherwise
    // the sealed text in the row stays untouched. An empty string removes the secret.
    std::optional<std::string> secret;
    // A value of the wrong type throws here, before the writing session opens, so the row is not
    // half changed.
    if (const Json* v = given("url")) c.url = v->get<std::string>();
    if (const Json* v = given("secret")) secret = v->get<std::string>();
    if (const Json* v = given("is_active")) c.is_active = v->get<bool>();
    if (const Json* v = given("headers")) c.headers = *v;
    if (const Json* v = given("retry_policy")) c.retry_policy = *v;
    db::get_session([&](soci::session& sql) {
        tenant_rows::Named binds = {
            {"u", c.url}, {"a", c.is_active ? "1" : "0"}, {"i", std::to_string(id)}, {"c", company_id}};
        std::string sets = "url = :u, is_active = :a, updated_at = " + now_sql(dialect());
        if (secret) {
            sets += ", secret = :s";
            binds.emplace_back("s", sealed(*secret));
        }
        sets += c.headers.is_object() ? ", headers = :h" : ", headers = NULL";
        if (c.headers.is_object()) binds.emplace_back("h", c.headers.dump());
        sets += c.retry_policy.is_object() ? ", retry_policy = :p" : ", retry_policy = NULL";
        if (c.retry_policy.is_object()) binds.emplace_back("p", c.retry_policy.dump());
        tenant_rows::execute(sql, "UPDATE webhook_configs SET " + sets + " WHERE id = :i AND company_id = :c", binds);
    });
    return get_config(company_id, id);
}

// False when no row matched, which includes an id that belongs to another company.
bool delete_config(const std::string& company_id, long long id) {
    long long deleted = 0;
    db::get_session([&](soci::session& sql) {
        deleted = tenant_rows::execute(sql, "DELETE FROM webhook_configs WHERE id = :i AND company_id = :c",
                                       {{"i", std::to_string(id)}, {"c", company_id}});
    });
    return deleted > 0;
}

// Newest first, with id settling rows of equal time. The limit is held between 0 and 200, so -5
// gives no rows and 500 gives 200; being a number, it is joined into the statement directly.
Json history(const std::string& company_id, const std::string& event_type, int limit,
             const std::optional<std::string>& status) {
    Json out = Json::array();
    const Dialect d = dialect();
    tenant_rows::Named binds = {{"c", company_id}, {"e", event_type}};
    std::string where = "WHERE company_id = :c AND event_type = :e";
    if (status) {
        where += " AND status = :s";
        // Added under the same condition as its placeholder, since a statement and its binds must
        // match.
        binds.emplace_back("s", *status);
    }
    db::get_readonly_session([&](soci::session& sql) {
        const auto rows = tenant_rows::select(
            sql,
            "SELECT " + tenant_rows::text_of("id") + ", event_type, status, " + tenant_rows::text_of("attempts") +
                ", last_error, " + tenant_rows::iso_of(d, "created_at") + ", " +
                tenant_rows::iso_of(d, "delivered_at") + " FROM webhook_events " + where +
                " ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(std::clamp(limit, 0, 200)),
            binds);
        for (const auto& r : rows) {
            auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
            out.push_back({{"id", text::parse_int(r[0].value_or("0")).value_or(0)},
                           {"event_type", text_or_null(r[1])},
                           {"status", text_or_null(r[2])},
                           {"attempts", text::parse_int(r[3].value_or("0")).value_or(0)},
                           {"last_error", text_or_null(r[4])},
                           {"created_at", text_or_null(iso(r[5]))},
                           {"delivered_at", text_or_null(iso(r[6]))}});
        }
    });
    return out;
}

// ---- delivery ----

DeliveryResult post_signed(const WebhookConfig& config, const std::string& event_type, const Json& payload) {
    // Serialized once: the same string is signed and sent.
    const std::string body = signed_body(payload);
    http_client::Headers headers = {
        {"Content-Type", "application/json"}, {"User-Agent", "Tavernil-Webhook/1.0"}, {"X-Event-Type", event_type}};
    // Configured headers are merged over the defaults. Names are compared without case, so
    // "content-type" replaces the default value instead of adding a second header; protected
    // names, values that are not text and malformed ones are skipped.
    if (config.headers.is_object()) {
        for (auto it = config.headers.begin(); it != config.headers.end(); ++it) {
            if (!it.value().is_string() || protected_header(it.key())) continue;
            const std::string value = it.value().get<std::string>();
            if (!clean_header(it.key()) || !clean_header(value) || it.key().empty()) continue;
            auto same = std::find_if(headers.begin(), headers.end(),
                                     [&](const auto& h) { return lower(h.first) == lower(it.key()); });
            if (same != headers.end()) same->second = value;
            else headers.emplace_back(it.key(), value);
        }
    }
    // Left out when there is no usable secret. It comes after the merge, so it does not pass
    // through the replacement rules above.
    if (!config.secret.empty()) headers.emplace_back("X-Webhook-Signature", signature(config.secret, body));

    http_client::Request request;
    request.method = "POST";
    request.url = config.url;
    request.headers = std::move(headers);
    request.body = body;
    request.connect_timeout_seconds = kTimeoutSeconds;
    request.timeout_seconds = kTimeoutSeconds;
    request.max_body = kMaxAnswerBytes;
    request.guarded = true;
    // A redirect answer is not a delivery: 302 lies outside the 200 to 299 range tested below.
    request.max_redirects = 0;

    const auto started = std::chrono::steady_clock::now();
    const http_client::Reply reply = http_client::perform(request);
    DeliveryResult out;
    out.response_time_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    using http_client::Cause;
    using http_client::Failure;
    // An answer larger than we read still told its status.
    const bool answered = reply.failure == Failure::none || (reply.failure == Failure::too_large && reply.status > 0);
    // Any HTTP answer counts as answered, even a 500: error then stays empty and attempt_delivery
    // builds "HTTP 500" from the status.
    if (answered) {
        out.status_code = reply.status;
        out.delivered = reply.status >= 200 && reply.status < 300;
        out.response_text = first_characters(reply.body, 500);
        return out;
    }
    out.error = reply.error;
    // Tested before the general causes because a failed name lookup can also arrive as a refusal,
    // and must be reported as "dns" rather than as a blocked address.
    if (reply.failure == Failure::refused) {
        out.error_type = reply.cause == Cause::name_lookup ? "dns" : "blocked_address";
        if (reply.cause == Cause::name_lookup) out.error = "não foi possível resolver o nome do destino";
    } else if (reply.failure == Failure::timeout) {
        out.error_type = "timeout";
    } else if (reply.failure == Failure::tls) {
        out.error_type = "tls";
    } else if (reply.cause == Cause::name_lookup) {
        out.error_type = "dns";
    } else if (reply.cause == Cause::connection_refused) {
        out.error_type = "connection_refused";
    } else {
        out.error_type = "other";
    }
    return out;
}

// n is the number of retries already used, starting at 0. With the defaults, n = 0 gives 60
// seconds and n = 3 gives 480; n = 6 would give 3840 and is held to 3600.
double backoff_seconds(const Json& policy, int n) {
    const double base = number_of(policy, "backoff_seconds", 60);
    const double factor = number_of(policy, "backoff_multiplier", 2);
    const double cap = number_of(policy, "max_backoff_seconds", 3600);
    const double delay = base * std::pow(factor, n);
    // A large factor or n can overflow to infinity, and a base of 0 times infinity is not a
    // number; both take the cap.
    if (!std::isfinite(delay)) return std::max(0.0, cap);
    return std::max(0.0, std::min(delay, cap));
}

// Makes one try and returns the seconds to wait before the next. Nothing means stop, whether
// delivered, out of retries, no longer pending, without an active configuration, or ended by an
// exception.
std::optional<double> attempt_delivery(long long event_id, long long config_id) {
    try {
        std::optional<EventRow> event;
        std::optional<WebhookConfig> config;
        // Both rows are read afresh on each try, so a changed address or a disabled configuration
        // takes effect on retries too. The session ends before the post, which can take up to 30
        // seconds.
        db::get_readonly_session([&](soci::session& sql) {
            event = load_event(sql, event_id);
            auto found = select_configs(sql, "WHERE id = :i", {{"i", std::to_string(config_id)}});
            if (!found.empty()) config = found.front();
        });
        // An event already delivered or failed is left alone, so handing it over again later does
        // not post it again.
        if (!event || event->status != "pending") return std::nullopt;
        if (!config || !config->is_active) {
            mark_failed(event_id, "Webhook removido ou desativado");
            return std::nullopt;
        }
        const DeliveryResult r = post_signed(*config, event->event_type, event->payload);
        const int attempts = event->attempts + 1;
        const Json policy = config->retry_policy.is_object() ? config->retry_policy : DEFAULT_RETRY_POLICY();
        const int max_retries = static_cast<int>(number_of(policy, "max_retries", 5));
        const std::string error =
            r.delivered ? "" : (r.error.empty() ? "HTTP " + std::to_string(r.status_code) : r.error);
        // attempts includes the first try, hence the minus one. With max_retries at 5, the fifth
        // failure still gives 4 < 5 and retries; the sixth gives 5 < 5 and fails. With 0, the
        // first failure is final.
        const bool retry = !r.delivered && attempts - 1 < max_retries;
        // A delivery that will be retried stays pending, since the check at the start of the next
        // try lets only that status through.
        const std::string status = r.delivered ? "delivered" : (retry ? "pending" : "failed");
        db::get_session([&](soci::session& sql) {
            const std::string now = tenant_rows::utc_now_text();
            tenant_rows::Named binds = {
                {"s", status}, {"n", std::to_string(attempts)}, {"t", now}, {"i", std::to_string(event_id)}};
            std::string sets = "status = :s, attempts = :n, last_attempt_at = :t";
            if (r.delivered) {
                // The same :t fills both times, and the error of an earlier try is cleared.
                sets += ", delivered_at = :t, last_error = NULL";
            } else {
                sets += ", last_error = :e";
                binds.emplace_back("e", error);
            }
            tenant_rows::execute(sql, "UPDATE webhook_events SET " + sets + " WHERE id = :i", binds);
        });
        if (r.delivered) return std::nullopt;
        log().warning("Entrega de webhook falhou (" + event->event_type + ", tentativa " + std::to_string(attempts) +
                      "): " + error);
        if (!retry) return std::nullopt;
        return backoff_seconds(policy, attempts - 1);
    } catch (const std::exception& e) {
        log().error("Falha ao entregar webhook: " + server::tenant::db_error_text(e));
        return std::nullopt;
    }
}

// True means that at least one delivery was recorded, not that it arrived. Exceptions from inside
// the try block become false, so a database error does not break the action that raised the event.
bool send_webhook(const std::string& event_type, const Json& data) {
    calls().add("send_webhook(" + event_type + ", " + data.dump() + ")");
    try {
        std::string company;
        if (data.is_object() && data.contains("company_id") && data["company_id"].is_string())
            company = canon(data["company_id"].get<std::string>());
        // The company named in the data wins; the current one is used only when that is missing,
        // not text or not valid.
        if (company.empty()) company = canon(company_context::get_current_company().value_or(""));
        if (company.empty()) {
            log().warning("Webhook sem empresa ignorado: " + event_type);
            return false;
        }
        const Json payload = {
            {"event", event_type}, {"company_id", company}, {"timestamp", tenant_rows::utc_now_iso()}, {"data", data}};
        // Filled inside the session and used after it, so a delivery thread does not look for an
        // event row whose writing session is still open.
        std::vector<std::pair<long long, long long>> recorded;  // event id, configuration id
        db::get_session([&](soci::session& sql) {
            const auto configs =
                tenant_rows::select(sql,
                                    "SELECT " + tenant_rows::text_of("id") + ", " + tenant_rows::text_of("is_active") +
                                        " FROM webhook_configs WHERE company_id = :c AND event_type = :e ORDER BY id",
                                    {{"c", company}, {"e", event_type}});
            for (const auto& c : configs) {
                // Each active configuration gets an event row of its own, so its status and
                // attempts are tracked separately.
                if (!tenant_rows::truthy(c[1])) continue;
                const auto rows = tenant_rows::select(
                    sql,
                    "INSERT INTO webhook_events (event_type, company_id, payload, status, created_at) VALUES "
                    "(:e, :c, :p, 'pending', :t) RETURNING " +
                        tenant_rows::text_of("id"),
                    {{"e", event_type}, {"c", company}, {"p", payload.dump()}, {"t", tenant_rows::utc_now_text()}});
                if (rows.empty()) continue;
                recorded.emplace_back(text::parse_int(rows[0][0].value_or("0")).value_or(0),
                                      text::parse_int(c[0].value_or("0")).value_or(0));
            }
        });
        for (const auto& [event_id, config_id] : recorded) hand_over(event_id, config_id, 0);
        return !recorded.empty();
    } catch (const std::exception& e) {
        log().error("Falha ao registrar webhook " + event_type + ": " + server::tenant::db_error_text(e));
        return false;
    } catch (...) {
        return false;
    }
}

void register_tasks() {
    // hand_over calls this for each message it sends, so the registration is guarded to happen
    // once, even from several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        task_queue::register_task(kDeliverTask, [](const task_queue::TaskContext& ctx) {
            if (!ctx.args.is_array() || ctx.args.size() < 2 || !ctx.args[0].is_number_integer() ||
                !ctx.args[1].is_number_integer())
                return task_queue::TaskOutcome::failure("argumentos inválidos");
            // Only bad arguments make the task itself fail. An unsuccessful post still ends in
            // success, because its retry is a new message and its outcome is kept in the event
            // row.
            const long long event_id = ctx.args[0].get<long long>();
            const long long config_id = ctx.args[1].get<long long>();
            // A retry waits in the broker's delayed set, not in a worker.
            if (auto next = attempt_delivery(event_id, config_id)) hand_over(event_id, config_id, *next);
            return task_queue::TaskOutcome::success(Json{{"event_id", event_id}});
        });
    });
}

// Covers only the threads of this process; deliveries sent through the broker are not waited for.
bool wait_for_deliveries(std::chrono::milliseconds timeout) { return Executor::instance().wait_idle(timeout); }

// One record for the whole process. send_webhook adds to it before looking for a company, so
// ignored events appear in it too.
CallRecord& calls() {
    static CallRecord record;
    return record;
}

}  // namespace webhooks
