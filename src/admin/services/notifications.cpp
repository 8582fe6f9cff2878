#include "admin/services/notifications.hpp"

#include <memory>
#include <mutex>

#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/json_utils.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"

namespace notifications {

namespace {

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("notifications");
    return l;
}

std::string env_or(const char* name, std::string fallback) {
    auto v = platform::get_env(name);
    return v && !v->empty() ? *v : std::move(fallback);
}

constexpr double kTimeoutSeconds = 30.0;

std::string status_line(long status, const std::string& body) {
    return std::to_string(status) + " - " + body.substr(0, 200);
}

struct Kept {
    std::mutex mutex;
    std::shared_ptr<const Settings> settings;
};
Kept& kept() {
    static Kept& k = *new Kept;
    return k;
}

}  // namespace

Settings settings_from_environment() {
    Settings s;
    s.email_api_key = env_or("EMAIL_API_KEY", "");
    s.email_api_url = env_or("EMAIL_API_URL", std::string(DEFAULT_EMAIL_API_URL));
    std::string host = "tavernil.com.br";
    const auto site =
        http_client::parse_url(env_or("PUBLIC_URL", std::string(server::server_config::DEFAULT_PUBLIC_URL)));
    if (site && !site->host.empty()) host = site->host;
    s.email_from = env_or("EMAIL_FROM", "nao-responda@" + host);
    s.email_from_name = env_or("EMAIL_FROM_NAME", "Ombrevia");
    s.whatsapp_api_url = env_or("WHATSAPP_API_URL", "");
    s.whatsapp_api_key = env_or("WHATSAPP_API_KEY", "");
    s.whatsapp_instance = env_or("WHATSAPP_INSTANCE", "");
    return s;
}

Settings settings() {
    std::lock_guard lock(kept().mutex);
    if (!kept().settings) kept().settings = std::make_shared<const Settings>(settings_from_environment());
    return *kept().settings;
}

void reload_settings() {
    auto fresh = std::make_shared<const Settings>(settings_from_environment());
    std::lock_guard lock(kept().mutex);
    kept().settings = std::move(fresh);
}

namespace email {

bool is_configured() { return !settings().email_api_key.empty(); }

bool send_email(const std::string& to, const std::string& subject, const std::string& html,
                const std::optional<std::string>& text) {
    const Settings s = settings();
    if (s.email_api_key.empty()) {
        log().warning("Email não configurado. Mensagem não enviada.");
        return false;
    }
    Json content = Json::array();
    if (text) content.push_back({{"type", "text/plain"}, {"value", *text}});
    content.push_back({{"type", "text/html"}, {"value", html}});
    const Json body = {{"personalizations", Json::array({{{"to", Json::array({{{"email", to}}})}}})},
                       {"from", {{"email", s.email_from}, {"name", s.email_from_name}}},
                       {"subject", subject},
                       {"content", content}};
    http_client::Request req;
    req.method = "POST";
    req.url = s.email_api_url;
    req.headers = {{"Authorization", "Bearer " + s.email_api_key}, {"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout_seconds = kTimeoutSeconds;
    const auto reply = http_client::perform(req);
    if (!reply.error.empty()) {
        log().error("Erro ao enviar email: " + reply.error);
        return false;
    }
    if (reply.status == 200 || reply.status == 201 || reply.status == 202) {
        log().info("Email enviado para " + to);
        return true;
    }
    log().error("Erro Email: " + status_line(reply.status, reply.body));
    return false;
}

}  // namespace email

namespace whatsapp {

bool is_configured() {
    const Settings s = settings();
    return !s.whatsapp_api_url.empty() && !s.whatsapp_api_key.empty();
}

std::string normalize_number(std::string_view phone) {
    std::string digits;
    for (char c : phone)
        if (c != '-' && c != ' ' && c != '(' && c != ')' && c != '+') digits += c;
    if (digits.rfind("55", 0) != 0) digits = "55" + digits;
    return digits;
}

bool send_message(const std::string& phone, const std::string& text) {
    const Settings s = settings();
    if (s.whatsapp_api_url.empty() || s.whatsapp_api_key.empty()) {
        log().warning("WhatsApp não configurado. Mensagem não enviada.");
        return false;
    }
    const std::string number = normalize_number(phone);
    http_client::Request req;
    req.method = "POST";
    req.url = s.whatsapp_api_url + "/message/sendText/" + s.whatsapp_instance;
    req.headers = {{"apikey", s.whatsapp_api_key}, {"Content-Type", "application/json"}};
    req.body = Json{{"number", number}, {"text", text}}.dump();
    req.timeout_seconds = kTimeoutSeconds;
    const auto reply = http_client::perform(req);
    if (!reply.error.empty()) {
        log().error("Erro ao enviar WhatsApp: " + reply.error);
        return false;
    }
    if (reply.status == 200 || reply.status == 201) {
        log().info("WhatsApp enviado para " + number);
        return true;
    }
    log().error("Erro WhatsApp: " + status_line(reply.status, reply.body));
    return false;
}

}  // namespace whatsapp

}  // namespace notifications
