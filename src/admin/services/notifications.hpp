#pragma once
// The hosted server's two senders of one message to one recipient: e-mail
// through the SendGrid v3 mail-send API and WhatsApp through an HTTP gateway.
// Each is on when its settings are set, answers true or false, never throws
// and never retries. The settings are read from the environment at first use
// and kept; the keys are never logged.

#include <optional>
#include <string>
#include <string_view>

namespace notifications {

struct Settings {
    std::string email_api_key;      // EMAIL_API_KEY: the service is off while empty
    std::string email_api_url;      // EMAIL_API_URL, the mail-send endpoint
    std::string email_from;         // EMAIL_FROM, else "nao-responda@" + PUBLIC_URL's host
    std::string email_from_name;    // EMAIL_FROM_NAME, else "Ombrevia"
    std::string whatsapp_api_url;   // WHATSAPP_API_URL (gateway base)
    std::string whatsapp_api_key;   // WHATSAPP_API_KEY
    std::string whatsapp_instance;  // WHATSAPP_INSTANCE (may be empty)
};
inline constexpr std::string_view DEFAULT_EMAIL_API_URL = "https://api.sendgrid.com/v3/mail/send";

// The settings as the environment gives them now.
Settings settings_from_environment();
// The kept settings (read at first use).
Settings settings();
// Reads the settings again (tests, and a process whose settings changed).
void reload_settings();

namespace email {
bool is_configured();
// True when the service accepted the mail (200, 201 or 202).
bool send_email(const std::string& to, const std::string& subject, const std::string& html,
                const std::optional<std::string>& text = std::nullopt);
}  // namespace email

namespace whatsapp {
bool is_configured();
// The number as the gateway takes it: without "-", blanks, "(", ")" and "+",
// and with "55" in front unless it already begins with it.
std::string normalize_number(std::string_view phone);
// True when the gateway accepted the message (200 or 201).
bool send_message(const std::string& phone, const std::string& text);
}  // namespace whatsapp

}  // namespace notifications
