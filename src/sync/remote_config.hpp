#pragma once
// The remote-access choice in "remote_config.json" (program folder): how phones
// outside the plant's network reach the desktop (a Cloudflare quick tunnel,
// Localtunnel, a manually configured server, or not at all). Here: the file,
// the rules that bring an older stored provider up to date, and the test that
// tells a server from a tunnel. The tunnel manager reads it every 5 s, the
// remote-access dialog writes it, features that talk to a manual server read
// its address.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace remote_config {

namespace fs = std::filesystem;

// "remote_config.json" in the program folder.
fs::path config_path();

inline constexpr const char* kDefaultProvider = "Cloudflare";

// True when the provider text, trimmed and lower-cased, names a manually
// configured server: "render", "server" or "servidor" ("Servidor" as the
// settings dialog writes it).
bool is_server_provider(std::string_view provider);

// A typed server address made usable: trimmed, "https://" put in front unless
// it starts with "http://" or "https://", trailing "/" removed. "" stays "".
std::string normalise_base(std::string_view typed);

// Whether a cloudflared client can run; asked only for the providers whose
// rule depends on it (the lookup may fetch the client).
using CloudflaredAvailable = std::function<bool()>;

struct Normalised {
    std::string provider;
    std::string value;
    bool migrated = false;
};

// The stored provider brought up to date ("Zrok" -> Localtunnel, a server
// keyword -> "Servidor", Cloudflare without a client -> Localtunnel,
// Localtunnel with one -> Cloudflare, empty -> the default). The value is only
// trimmed. Never throws.
Normalised normalize_saved_remote_provider(std::string_view provider, std::string_view config_value,
                                           const CloudflaredAvailable& cloudflared_available);

// What the loaders answer.
struct Choice {
    bool persist_provider = false;
    std::string provider;      // trimmed, normalised
    std::string config_value;  // trimmed
    bool operator==(const Choice&) const = default;
};

// The file's choice, normalised. A migrated provider is written back (the
// object as read, "provider", "value" and "subdomain" replaced); a failed
// write-back is ignored. Missing, corrupt or not an object: not persisted,
// empty provider and value (the two kinds of failure logged apart).
Choice load_config(const CloudflaredAvailable& cloudflared_available, const fs::path& file = config_path());
// The same reading without any write-back, and any failure as "nothing chosen"
// (the main window's view of the choice).
Choice read_config(const CloudflaredAvailable& cloudflared_available, const fs::path& file = config_path());

// Normalises and writes {"persist_provider", "provider", "value", "subdomain"}
// (the last three empty when not persisted) through the one atomic writer,
// making the program folder when needed. Answers the normalised choice, also
// when the write failed (logged).
Choice save_config(std::string_view provider, std::string_view config_value, bool persist_provider,
                   const CloudflaredAvailable& cloudflared_available, const fs::path& file = config_path());

struct ManualServer {
    std::string provider;  // trimmed, lower-cased, after the normalising rules
    std::string base;      // normalised; empty when not a manual server
    bool is_manual() const { return !base.empty(); }
};

// Reads the file: the provider by the normalising rules and, for a server
// provider, the base from "value" (or "subdomain" when "value" is absent or
// empty). A missing or unreadable file, a tunnel provider or an empty address
// gives no base. Never writes, never throws.
ManualServer read_manual_server(const fs::path& file = config_path());

}  // namespace remote_config
