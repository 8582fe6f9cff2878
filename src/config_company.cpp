// The paired company's name and the object-storage credentials of a company.

#include "company_context.hpp"
#include "config.hpp"
#include "platform/platform.hpp"
#include "text_utils.hpp"

namespace config {

namespace {

// Gives an empty object when the file yields nothing or holds another JSON type, so callers can
// look up keys without checking first.
Json read_paired_file() {
    auto j = json_utils::read_file(platform::user_program_dir() / "company_config.json");
    return j && j->is_object() ? *j : Json::object();
}

}  // namespace

// A company_razao_social of blanks only is trimmed to nothing and company_name is used instead;
// any exception gives "".
std::string get_company_name() {
    try {
        Json cfg = read_paired_file();
        std::string razao = text::trim(json_utils::get_text(cfg, "company_razao_social"));
        if (!razao.empty()) return razao;
        return text::trim(json_utils::get_text(cfg, "company_name"));
    } catch (...) {
        return "";
    }
}

// Works on a copy and keeps unknown keys. {"bucket": "b1"} gains bucket_name "b1" and empty
// api_token and endpoint; a bucket_name already filled is not replaced. account_id is not added,
// so get_r2_config has to test it.
std::optional<Json> _normalize_r2_cfg(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Json out = value;
    std::string bucket = json_utils::get_text(out, "bucket");
    if (!bucket.empty() && json_utils::get_text(out, "bucket_name").empty()) out["bucket_name"] = bucket;
    for (const char* key : {"bucket_name", "api_token", "endpoint"})
        if (!out.contains(key)) out[key] = "";
    return out;
}

std::optional<Json> get_r2_config(const CompanyArg& company_id) {
    auto usable = [](const std::optional<Json>& cfg) {
        return cfg && !json_utils::get_text(*cfg, "account_id").empty();
    };
    if (company_id && !company_id->empty()) {
        // Only the company's own credentials, never the global ones.
        try {
            auto registry = json_utils::read_file(globals().DADOS_CURRAL_DIR / "companies.json");
            if (registry && registry->is_array()) {
                for (const auto& rec : *registry) {
                    // The ids are compared exactly as written, with no change of case or
                    // punctuation, so the caller must pass the registry's own form.
                    if (!rec.is_object() || json_utils::get_text(rec, "company_id") != *company_id) continue;
                    auto it = rec.find("r2_config");
                    // Missing credentials skip only this record; a later one with the same id may
                    // still supply them.
                    if (it == rec.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
                        continue;
                    // The credentials may be stored as an object or as JSON text, and text that
                    // does not parse leaves cfg empty.
                    std::optional<Json> cfg = it->is_string() ? json_utils::parse(it->get<std::string>())
                                                              : std::optional<Json>(*it);
                    if (cfg) cfg = _normalize_r2_cfg(*cfg);
                    if (usable(cfg)) return cfg;
                }
            }
        } catch (...) {
        }
        // Guarded apart from the registry, so an error there still lets the paired file be tried.
        try {
            Json paired = read_paired_file();
            auto it = paired.find("r2_config");
            if (it != paired.end()) {
                auto cfg = _normalize_r2_cfg(*it);
                if (usable(cfg)) return cfg;
            }
        } catch (...) {
        }
        return std::nullopt;
    }
    const Globals& g = globals();
    // The global credentials count only as a complete set; one empty value among the three means
    // no configuration.
    if (g.R2_ACCOUNT_ID.empty() || g.R2_API_TOKEN.empty() || g.R2_BUCKET_NAME.empty()) return std::nullopt;
    return _normalize_r2_cfg(Json{{"account_id", g.R2_ACCOUNT_ID},
                                  {"api_token", g.R2_API_TOKEN},
                                  {"bucket_name", g.R2_BUCKET_NAME},
                                  {"endpoint", ""}});
}

}  // namespace config
