#pragma once
// The remote-access choice in "remote_config.json" (program folder), as the
// features that talk to a manually configured server read it: is the choice a
// server rather than a tunnel, and if so, at which base address.

#include <filesystem>
#include <string>
#include <string_view>

namespace remote_config {

// "remote_config.json" in the program folder.
std::filesystem::path config_path();

// True when the provider text, trimmed and lower-cased, names a manually
// configured server: "render", "server" or "servidor" ("Servidor" as the
// settings dialog writes it).
bool is_server_provider(std::string_view provider);

// A typed server address made usable: trimmed, "https://" put in front unless
// it starts with "http://" or "https://", trailing "/" removed. "" stays "".
std::string normalise_base(std::string_view typed);

struct ManualServer {
    std::string provider;  // trimmed, lower-cased
    std::string base;      // normalised; empty when not a manual server
    bool is_manual() const { return !base.empty(); }
};

// Reads the file: the provider and, for a server provider, the base from
// "value" (or "subdomain" when "value" is absent or empty). A missing or
// unreadable file, a tunnel provider or an empty address gives no base.
// Never throws.
ManualServer read_manual_server(const std::filesystem::path& file = config_path());

}  // namespace remote_config
