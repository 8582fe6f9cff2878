// The cloud link's operations. Most bodies still only note their call and
// answer what an unpaired desktop without a reachable server would answer; the
// paired company's id and token are read from the pairing file, and the report
// upload is real (it notes its call too).

#include "sync/cloud_link.hpp"

#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "core/call_record.hpp"
#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/config/secure_store.hpp"
#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "sync/desktop_tunnel_manager.hpp"

namespace cloud_link_calls {

namespace {
CallRecord& calls() {
    static CallRecord c;
    return c;
}
}  // namespace

std::vector<std::string> recorded() { return calls().all(); }

void clear() { calls().clear(); }

void record(std::string call) { calls().add(std::move(call)); }

}  // namespace cloud_link_calls

using cloud_link_calls::record;

namespace tunnel_manager {

void start_watchdog(int server_port, const std::vector<int>& channel_ports) {
    std::string call = "start_watchdog(" + std::to_string(server_port);
    for (int p : channel_ports) call += ", " + std::to_string(p);
    record(call + ")");
    // The channel servers' ports come in the channels' order after "app".
    std::map<std::string, int> ports;
    const auto& channels = desktop_tunnel_manager::CHANNELS;
    for (std::size_t i = 0; i < channel_ports.size() && i + 1 < channels.size(); ++i)
        ports[channels[i + 1]] = channel_ports[i];
    desktop_tunnel_manager::desktop_tunnel_manager().start_watchdog(
        server_port > 0 ? std::optional<int>(server_port) : std::nullopt, ports);
}

}  // namespace tunnel_manager

namespace db_server_sync {

std::string _get_local_company_id() {
    record("_get_local_company_id");
    try {
        const Json cfg = pairing::load_config();
        std::string id = text::trim(json_utils::get_text(cfg, "company_id"));
        return id.empty() ? "" : company_context::canonical_company_id(id);
    } catch (...) {
        return "";
    }
}
std::string _get_local_api_token() {
    record("_get_local_api_token");
    try {
        return text::trim(json_utils::get_text(pairing::load_config(), "api_token"));
    } catch (...) {
        return "";
    }
}
// ---- the token header ----

namespace {

// What the paired company file looks like on disk: its candidates' identity,
// size and modification time. A rewrite (always a rename over) changes it.
struct Fingerprint {
    std::string paths;
    std::vector<std::array<long long, 4>> stats;  // exists, inode, mtime ns, size
    bool operator==(const Fingerprint&) const = default;
};

// The candidates of the paired company file. Their paths follow from these
// variables alone, so they are built again only when one of them changes.
const std::vector<std::filesystem::path>& company_file_candidates() {
    static constexpr const char* kInputs[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TAVERNIL_APP_DIR"};
    thread_local std::array<std::string, 4> seen_inputs;
    thread_local std::vector<std::filesystem::path> paths;
    bool same = !paths.empty();
    for (std::size_t i = 0; i < 4 && same; ++i) {
        const char* v = std::getenv(kInputs[i]);
        same = seen_inputs[i] == (v ? v : "");
    }
    if (!same) {
        for (std::size_t i = 0; i < 4; ++i) {
            const char* v = std::getenv(kInputs[i]);
            seen_inputs[i] = v ? v : "";
        }
        paths = secure_store::_company_config_paths();
    }
    return paths;
}

Fingerprint company_file_fingerprint() {
    Fingerprint f;
    const auto& candidates = company_file_candidates();
    f.stats.reserve(candidates.size());
    for (const auto& path : candidates) {
        f.paths += path.native();
        f.paths += '\n';
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            f.stats.push_back({0, 0, 0, 0});
            continue;
        }
        f.stats.push_back({1, static_cast<long long>(st.st_ino),
                           static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           static_cast<long long>(st.st_size)});
    }
    return f;
}

struct TokenCache {
    std::mutex mutex;
    std::optional<Fingerprint> seen;
    std::string token;
};
TokenCache& token_cache() {
    static TokenCache c;
    return c;
}

}  // namespace

http_client::Headers _api_headers() {
    try {
        Fingerprint now = company_file_fingerprint();
        auto& cache = token_cache();
        std::lock_guard lock(cache.mutex);
        if (!cache.seen || !(*cache.seen == now)) {
            cache.token = text::trim(json_utils::get_text(pairing::load_config(), "api_token"));
            cache.seen = std::move(now);
        }
        if (cache.token.empty()) return {};
        return {{"X-API-Token", cache.token}};
    } catch (...) {
        return {};
    }
}

// ---- the revoked-token signal ----

namespace {

// A body is looked at up to here: a revocation says so in its first words.
constexpr std::size_t kRevocationScan = 64 * 1024;

// ASCII lower case of `text` into `out`, eight bytes at a time: a byte from
// 'A' to 'Z' gains 0x20, every other byte (UTF-8 included) stays.
void lower_ascii(std::string_view text, std::string& out) {
    out.resize(text.size());
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        const std::uint64_t low7 = x & 0x7F7F7F7F7F7F7F7FULL;
        const std::uint64_t above_z = low7 + 0x2525252525252525ULL;  // high bit: > 'Z'
        const std::uint64_t from_a = low7 + 0x3F3F3F3F3F3F3F3FULL;   // high bit: >= 'A'
        const std::uint64_t upper = (from_a ^ above_z) & ~x & 0x8080808080808080ULL;
        x |= upper >> 2;
        std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
}

// Whether `word` lies in `text` at `at` (which may lie before the text).
bool word_at(std::string_view text, std::ptrdiff_t at, std::string_view word) {
    return at >= 0 && text.substr(static_cast<std::size_t>(at)).starts_with(word);
}

// The revocation words, in any case: "revogado", "revoked", "regenerado",
// "regenerada", "token_revoked", "token revogado", "token regenerado",
// "vinculo novamente", "vincule novamente", "vincular novamente". The
// "token ..." ones contain a shorter one. Each of the rest holds a "v" or a
// "g" at a known place, letters rare in any text: the lower-cased text is
// scanned for those two only (memchr), and the words are checked around them.
bool holds_revocation_word(std::string_view text) {
    thread_local std::string lowered;
    lower_ascii(text, lowered);
    const std::string_view t = lowered;
    const char* base = t.data();
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, 'v', t.size() - (p - base)))); ++p) {
        const std::ptrdiff_t v = p - base;
        if (word_at(t, v - 2, "revogado") || word_at(t, v - 2, "revoked")) return true;
        if (word_at(t, v - 2, "novamente") &&
            (word_at(t, v - 10, "vinculo ") || word_at(t, v - 10, "vincule ") || word_at(t, v - 11, "vincular ")))
            return true;
        if (p + 1 == base + t.size()) break;
    }
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, 'g', t.size() - (p - base)))); ++p) {
        if (word_at(t, (p - base) - 2, "regenerad")) return true;
        if (p + 1 == base + t.size()) break;
    }
    return false;
}

// "detail", "error" and "message" of a JSON object, the non-empty ones joined
// with blanks; "" when the body is no JSON object or all three are empty.
std::string member_text(std::string_view body) {
    auto parsed = json_utils::parse(std::string(body));
    if (!parsed || !parsed->is_object()) return "";
    std::string joined;
    for (const char* key : {"detail", "error", "message"}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || it->is_null()) continue;
        const std::string part = it->is_string() ? it->get<std::string>() : it->dump();
        if (part.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return joined;
}

}  // namespace

bool _is_token_revoked_response(const http_client::Reply& reply) {
    try {
        if (reply.status != 401 && reply.status != 403) return false;
        const std::string_view body = std::string_view(reply.body).substr(0, kRevocationScan);
        // The words read from a JSON member are in the body as written unless
        // an escape spells them: without a word and without an escape, neither
        // reading can find one, and the body need not be parsed.
        if (!holds_revocation_word(body) && body.find('\\') == std::string_view::npos) return false;
        const std::string members = member_text(body);
        return holds_revocation_word(members.empty() ? body : std::string_view(members));
    } catch (...) {
        return false;
    }
}

void _notify_token_revoked(const http_client::Reply& reply, const http_client::Headers& request_headers) {
    try {
        const bool carried_token = std::any_of(request_headers.begin(), request_headers.end(),
                                               [](const auto& h) { return text::lower(h.first) == "x-api-token"; });
        if (!carried_token || !_is_token_revoked_response(reply)) return;
        // Neither the body nor a header is logged: both may carry the token.
        logging_config::get_logger()->warn("Token do desktop revogado: vínculo removido.");
        pairing::mark_pairing_required();
    } catch (...) {}
}

void _install_token_revoked_watch() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    try {
        http_client::add_response_observer([](const http_client::Reply& reply, const http_client::Headers& headers) {
            _notify_token_revoked(reply, headers);
        });
    } catch (const std::exception& e) {
        installed = false;
        logging_config::get_logger()->warn("Falha ao instalar watch de token revogado: {}", e.what());
    }
}

// ---- cooldowns and the warm-up ----

namespace {

double system_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::atomic<Clock> g_clock{nullptr};
double now_seconds() {
    const Clock c = g_clock.load();
    return c ? c() : system_clock_seconds();
}

// Epoch seconds; read and written from any thread.
std::atomic<double> g_dns_until{0.0};
std::atomic<double> g_cooldown_until{0.0};
std::atomic<bool> g_warm{false};
std::atomic<double> g_warm_at{0.0};

constexpr double kWarmFor = 240.0;
constexpr double kFailedWarmupCooldown = 45.0;
constexpr double kWarmupTimeout = 12.0;

double span(double seconds, double floor, double fallback) {
    if (!std::isfinite(seconds)) return fallback;
    return std::max(floor, seconds);
}

}  // namespace

void _set_clock(Clock clock) { g_clock = clock; }

void _reset_server_state() {
    g_dns_until = 0.0;
    g_cooldown_until = 0.0;
    g_warm = false;
    g_warm_at = 0.0;
}

std::string _get_server_hostname() {
    try {
        const auto parts = http_client::parse_url(text::trim(config::server_url()));
        return parts ? text::lower(text::trim(parts->host)) : "";
    } catch (...) {
        return "";
    }
}

bool _is_server_dns_failure_message(const std::string& message) {
    const std::string m = text::lower(message);
    for (const char* hint : {"nameresolutionerror", "failed to resolve", "getaddrinfo failed",
                             "name or service not known", "temporary failure in name resolution"})
        if (m.find(hint) != std::string::npos) return true;
    return false;
}

bool _is_server_dns_cooldown_active() { return now_seconds() < g_dns_until.load(); }

void _activate_server_dns_cooldown(double seconds) { g_dns_until = now_seconds() + span(seconds, 15.0, 120.0); }

bool _is_server_cooldown_active() { return now_seconds() < g_cooldown_until.load(); }

void _activate_server_cooldown(double seconds) { g_cooldown_until = now_seconds() + span(seconds, 10.0, 60.0); }

bool _warmup_server_if_needed(bool force) {
    try {
        if (!force) {
            if (g_warm.load() && now_seconds() - g_warm_at.load() < kWarmFor) return true;
            if (_is_server_cooldown_active()) return false;
        }
        const long long second = static_cast<long long>(now_seconds());
        const auto reply = http_client::get(config::server_url() + "/api/desktop/base?t=" + std::to_string(second),
                                            _api_headers(), kWarmupTimeout);
        if (reply.error.empty() && reply.status > 0 && reply.status < 500) {
            g_warm_at = now_seconds();
            g_warm = true;
            return true;
        }
    } catch (...) {}
    _activate_server_cooldown(kFailedWarmupCooldown);
    g_warm = false;
    return false;
}

OpResult _ensure_server_hostname_resolves() {
    const std::string host = _get_server_hostname();
    if (host.empty()) return OpResult::failure("Host do Render nao configurado");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
    if (rc == 0) {
        ::freeaddrinfo(found);
        return OpResult::success("");
    }
    _activate_server_dns_cooldown(120.0);
    return OpResult::failure("Falha de DNS ao resolver " + host + ": " + ::gai_strerror(rc));
}

// ---- what the layers below announce ----

namespace {

namespace fs = std::filesystem;

// The store and the configuration announce here what must reach the hosted
// server. Set as the process starts, in every program that holds the cloud link.
const bool g_notices_set = [] {
    database::set_store_notices(
        {.records_saved = [](double delay) { agendar_envio_servidor(delay); },
         .history_saved = [](const fs::path& file) { enviar_banco_para_servidor_async(file); }});
    config::set_species_push([] { return enviar_especies_para_servidor(); });
    return true;
}();

}  // namespace

}  // namespace db_server_sync
