#include "sync/remote_config.hpp"

#include <cctype>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace remote_config {

namespace {

auto log() { return logging_config::get_logger("desktop_tunnel_manager"); }

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string lower_trimmed(std::string_view text) { return lower(text::trim(std::string(text))); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower_trimmed(text.substr(0, prefix.size())) == prefix;
}

bool available(const CloudflaredAvailable& has_cloudflared) {
    try {
        return has_cloudflared && has_cloudflared();
    } catch (...) {
        return false;
    }
}

// The file's text as an object; throws json::parse_error for text that is not
// JSON and std::runtime_error for anything else that is not an object.
Json read_object(const fs::path& file) {
    const auto text = json_utils::read_text(file);
    if (!text) throw std::runtime_error("arquivo ilegível: " + file.string());
    std::string_view body = *text;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (text::trim(std::string(body)).empty()) return Json::object();
    if (json_utils::too_deeply_nested(body)) throw std::runtime_error("JSON aninhado demais");
    Json cfg = Json::parse(body);
    if (!cfg.is_object()) throw std::runtime_error(std::string("esperado objeto JSON, lido ") + cfg.type_name());
    return cfg;
}

// "value", else the older "subdomain".
std::string stored_value(const Json& cfg) {
    std::string value = text::trim(json_utils::get_text(cfg, "value"));
    return value.empty() ? json_utils::get_text(cfg, "subdomain") : value;
}

bool write_object(const fs::path& file, const Json& cfg) {
    const OpResult written = files::write_atomic(file, cfg.dump(2, ' ', false) + "\n");
    if (!written.ok) log()->warn("Falha ao salvar remote_config.json: {}", written.message);
    return written.ok;
}

// Reads and normalises; `write_back` says whether a migrated provider is
// written into the file again.
Choice load(const CloudflaredAvailable& has_cloudflared, const fs::path& file, bool write_back) {
    Choice out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    try {
        Json cfg = read_object(file);
        const bool persist = cfg.contains("persist_provider") && json_utils::truthy(cfg["persist_provider"]);
        const Normalised n =
            normalize_saved_remote_provider(json_utils::get_text(cfg, "provider"), stored_value(cfg), has_cloudflared);
        if (n.migrated && write_back) {
            cfg["provider"] = n.provider;
            cfg["value"] = n.value;
            cfg["subdomain"] = n.value;
            try {
                write_object(file, cfg);
            } catch (...) {}
        }
        return {persist, n.provider, n.value};
    } catch (const Json::parse_error& e) {
        log()->warn("remote_config.json corrompido (race write): {}", e.what());
    } catch (const std::exception& e) {
        log()->warn("Falha ao ler remote_config.json: {}", e.what());
    } catch (...) {
        log()->warn("Falha ao ler remote_config.json: erro desconhecido");
    }
    return Choice{};
}

}  // namespace

fs::path config_path() { return utils::get_app_path() / "remote_config.json"; }

bool is_server_provider(std::string_view provider) {
    try {
        const std::string p = lower_trimmed(provider);
        return p == "render" || p == "server" || p == "servidor";
    } catch (...) {
        return false;
    }
}

std::string normalise_base(std::string_view typed) {
    std::string base = text::trim(std::string(typed));
    if (base.empty()) return base;
    if (!starts_with_ci(base, "http://") && !starts_with_ci(base, "https://")) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Normalised normalize_saved_remote_provider(std::string_view provider, std::string_view config_value,
                                           const CloudflaredAvailable& cloudflared_available) {
    Normalised out;
    try {
        out.value = text::trim(std::string(config_value));
        std::string p = text::trim(std::string(provider));
        if (p == "Zrok") {
            p = "Localtunnel";
            out.migrated = true;
        }
        const std::string l = lower(p);
        if (p.empty()) {
            out.provider = kDefaultProvider;
        } else if (l == "cloudflare" && !available(cloudflared_available)) {
            out.provider = "Localtunnel";
            out.migrated = true;
        } else if (is_server_provider(p)) {
            out.provider = "Servidor";
        } else if (l == "localtunnel") {
            const bool cf = available(cloudflared_available);
            out.provider = cf ? "Cloudflare" : "Localtunnel";
            out.migrated = out.migrated || cf;
        } else if (l == "cloudflare") {
            out.provider = "Cloudflare";
        } else {
            out.provider = p;
        }
    } catch (...) {
        return {kDefaultProvider, text::trim(std::string(config_value)), false};
    }
    return out;
}

Choice load_config(const CloudflaredAvailable& cloudflared_available, const fs::path& file) {
    return load(cloudflared_available, file, true);
}

Choice read_config(const CloudflaredAvailable& cloudflared_available, const fs::path& file) {
    try {
        return load(cloudflared_available, file, false);
    } catch (...) {
        return Choice{};
    }
}

Choice save_config(std::string_view provider, std::string_view config_value, bool persist_provider,
                   const CloudflaredAvailable& cloudflared_available, const fs::path& file) {
    const Normalised n = normalize_saved_remote_provider(provider, config_value, cloudflared_available);
    Json cfg = Json::object();
    cfg["persist_provider"] = persist_provider;
    cfg["provider"] = persist_provider ? n.provider : "";
    cfg["value"] = persist_provider ? n.value : "";
    cfg["subdomain"] = persist_provider ? n.value : "";
    try {
        write_object(file, cfg);
    } catch (const std::exception& e) {
        log()->warn("Falha ao salvar remote_config.json: {}", e.what());
    }
    return {persist_provider, n.provider, n.value};
}

ManualServer read_manual_server(const fs::path& file) {
    ManualServer out;
    try {
        const auto cfg = json_utils::read_file(file);
        if (!cfg || !cfg->is_object()) return out;
        // Whether a client could run never turns a provider into a server.
        const Normalised n = normalize_saved_remote_provider(json_utils::get_text(*cfg, "provider"), stored_value(*cfg),
                                                             [] { return false; });
        if (text::trim(json_utils::get_text(*cfg, "provider")).empty()) return out;
        out.provider = lower(n.provider);
        if (!is_server_provider(out.provider)) return out;
        out.base = normalise_base(n.value);
        if (out.base == "https:" || out.base == "http:") out.base.clear();
    } catch (...) {
        out.base.clear();
    }
    return out;
}

}  // namespace remote_config
