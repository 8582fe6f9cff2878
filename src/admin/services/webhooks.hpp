#pragma once
// The company's webhooks: the configurations a company keeps in the tenant
// table "webhook_configs" (one per company and event type, enforced by the
// unique index "uq_webhook_configs_company_event"), the signed POST that
// announces an event to its address, and the delivery records of
// "webhook_events".
//
// Signed body: the payload as compact JSON in its own key order, every
// non-ASCII character written as "\u" escapes (surrogate pairs beyond the
// basic plane); the header "X-Webhook-Signature" is "sha256=" and the hex
// HMAC-SHA256 of exactly those bytes, keyed by the secret. Secrets are sealed
// at rest (tenant_secrets, field "webhook_secret") and never answered.
//
// Every POST goes out in the HTTP client's guarded mode: the address must
// resolve to public addresses only (pinned, no redirect followed), 30 s, at
// most 64 KiB of the answer read.
//
// send_webhook writes one "pending" record per active configuration of the
// event and hands it over for delivery: to the task queue
// ("tavernil.tasks.webhooks.deliver") when a broker is configured, else to
// this service's own bounded executor. A failed attempt is retried by the
// configuration's policy (backoff_seconds × backoff_multiplier^n, at most
// max_backoff_seconds, at most max_retries retries), then recorded "failed".

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/call_record.hpp"
#include "core/text/json_utils.hpp"

namespace webhooks {

const std::vector<std::string>& SUPPORTED_EVENTS();
// {"max_retries": 5, "backoff_seconds": 60, "backoff_multiplier": 2, "max_backoff_seconds": 3600}.
const Json& DEFAULT_RETRY_POLICY();
inline constexpr const char* kDeliverTask = "tavernil.tasks.webhooks.deliver";

// ---- signature ----

std::string signed_body(const Json& payload);
// "sha256=" + lower-case hex HMAC-SHA256 of the body, keyed by the secret.
std::string signature(const std::string& secret, const std::string& body);
// The provided signature (with or without "sha256=") is the body's, compared
// in constant time; text that is not plain hex never matches.
bool signature_matches(const std::string& secret, const std::string& body, const std::string& provided);

// ---- configurations ----

struct WebhookConfig {
    long long id = 0;
    std::string company_id;
    std::string event_type;
    std::string url;
    std::string secret;       // opened; "" when none
    bool has_secret = false;  // a secret is stored (even one that cannot be opened)
    bool is_active = true;
    Json headers = nullptr;                             // object of name to text, or null
    Json retry_policy = nullptr;                        // object, or null
    std::optional<std::string> created_at, updated_at;  // ISO 8601, UTC, no zone
};

// The view the routes answer, keys in order: "id", "event_type", "url",
// "is_active", "has_secret", "headers", "retry_policy", "created_at",
// "updated_at". Never the secret.
Json view(const WebhookConfig& c);

// The store: every function throws on a database error.
std::vector<WebhookConfig> list_configs(const std::string& company_id);
std::optional<WebhookConfig> get_config(const std::string& company_id, long long id);
struct NewConfig {
    std::string event_type, url;
    std::optional<std::string> secret;  // a random one when not given
    bool is_active = true;
    Json headers = nullptr;
    Json retry_policy = nullptr;  // DEFAULT_RETRY_POLICY when null
};
// The stored configuration; nothing when the company already has one for the
// event (also when a simultaneous create won the unique index).
std::optional<WebhookConfig> create_config(const std::string& company_id, const NewConfig& config);
// Replaces "url", "secret", "is_active", "headers", "retry_policy" present
// (not null) in `changes` and sets updated_at; nothing when not found.
std::optional<WebhookConfig> update_config(const std::string& company_id, long long id, const Json& changes);
bool delete_config(const std::string& company_id, long long id);
// The company's records of the event, newest first, at most `limit`.
Json history(const std::string& company_id, const std::string& event_type, int limit,
             const std::optional<std::string>& status);

// ---- delivery ----

struct DeliveryResult {
    bool delivered = false;  // a 2xx answer
    long status_code = 0;    // 0 without an answer
    std::string response_text;
    double response_time_ms = 0;
    std::string error;       // a failure to deliver: its text
    std::string error_type;  // "blocked_address", "timeout", "connection_refused", "dns", "tls", "other"
};
// One signed POST of the payload to the configuration's address, with the
// event's "X-Event-Type" and the configuration's headers (never replacing
// "X-Webhook-Signature", "Host", "Content-Length", "Transfer-Encoding").
DeliveryResult post_signed(const WebhookConfig& config, const std::string& event_type, const Json& payload);

// The delay before retry number `n` (0 for the first) of a policy.
double backoff_seconds(const Json& policy, int n);

// Announces the event to the company's active configurations of it (the
// company of data["company_id"], else the current one); true when at least
// one delivery was handed over. Never throws.
bool send_webhook(const std::string& event_type, const Json& data);

// One attempt of a recorded delivery (what the task and the executor run):
// the retry's delay in seconds when another attempt is due, else nothing.
std::optional<double> attempt_delivery(long long event_id, long long config_id);

// Registers the delivery task with the task queue (once per process).
void register_tasks();

// Waits until the executor has no delivery waiting or running; false when
// the time ran out (tests, benchmarks).
bool wait_for_deliveries(std::chrono::milliseconds timeout);

// Each call as "send_webhook(<event_type>, <data as JSON>)".
CallRecord& calls();

}  // namespace webhooks
