#include "sync/remote_config.hpp"

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"

namespace remote_config {

namespace {

std::string lower_trimmed(std::string_view text) {
    std::string out = text::trim(std::string(text));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower_trimmed(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::filesystem::path config_path() { return utils::get_app_path() / "remote_config.json"; }

bool is_server_provider(std::string_view provider) {
    const std::string p = lower_trimmed(provider);
    return p == "render" || p == "server" || p == "servidor";
}

std::string normalise_base(std::string_view typed) {
    std::string base = text::trim(std::string(typed));
    if (base.empty()) return base;
    if (!starts_with_ci(base, "http://") && !starts_with_ci(base, "https://")) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

ManualServer read_manual_server(const std::filesystem::path& file) {
    ManualServer out;
    try {
        const auto cfg = json_utils::read_file(file);
        if (!cfg || !cfg->is_object()) return out;
        out.provider = lower_trimmed(json_utils::get_text(*cfg, "provider"));
        if (!is_server_provider(out.provider)) return out;
        std::string typed = text::trim(json_utils::get_text(*cfg, "value"));
        if (typed.empty()) typed = text::trim(json_utils::get_text(*cfg, "subdomain"));
        out.base = normalise_base(typed);
        if (out.base == "https:" || out.base == "http:") out.base.clear();
    } catch (...) {
        out.base.clear();
    }
    return out;
}

}  // namespace remote_config
