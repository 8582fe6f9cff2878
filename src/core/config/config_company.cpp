// The paired company's name and the object-storage credentials of a company.

#include <mutex>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_utils.hpp"

namespace config {

namespace {

// "company_razao_social", else "company_name", both trimmed; "" when neither is set.
std::string name_of(const Json& cfg) {
    // Anything but an object, such as a null or an array, counts as no name.
    if (!cfg.is_object()) return "";
    std::string razao = text::trim(json_utils::get_text(cfg, "company_razao_social"));
    if (!razao.empty()) return razao;
    return text::trim(json_utils::get_text(cfg, "company_name"));
}

// Only account_id is required here; an empty token or bucket name does not disqualify a set.
bool usable(const std::optional<Json>& cfg) { return cfg && !json_utils::get_text(*cfg, "account_id").empty(); }

// The records of the company registry for this company, in file order.
std::optional<Json> r2_from_registry(const std::string& wanted) {
    // Expects wanted in canonical form and not empty; get_r2_config ensures both. Without that,
    // records lacking an id could match an empty one.
    auto registry = json_utils::read_file(get_license_dir() / "companies.json");
    if (!registry || !registry->is_array()) return std::nullopt;
    for (const auto& rec : *registry) {
        try {
            if (!rec.is_object()) continue;
            // The stored id is canonicalised too, so a record written with punctuation or in lower
            // case still matches.
            if (company_context::canonical_company_id(json_utils::get_text(rec, "company_id")) != wanted) continue;
            auto it = rec.find("r2_config");
            if (it == rec.end() || it->is_null() || it->empty()) continue;
            std::optional<Json> cfg;
            if (it->is_string()) {
                // Strings need their own test, because empty() on a JSON value reports only null
                // and empty objects or arrays.
                if (it->get<std::string>().empty()) continue;
                cfg = json_utils::parse(it->get<std::string>());
            } else {
                cfg = *it;
            }
            if (cfg) cfg = _normalize_r2_cfg(*cfg);
            // An unusable record does not end the search, so with duplicate records the first
            // usable one wins. Its token is returned as stored, with no decryption.
            if (usable(cfg)) return cfg;
        } catch (...) {
            // A damaged record is skipped like a missing one.
        }
    }
    return std::nullopt;
}

// The paired company file's credentials, only when it is paired with this company.
std::optional<Json> r2_from_paired_file(const std::string& wanted) {
    auto paired = json_utils::read_file(secure_store::company_config_path());
    if (!paired || !paired->is_object()) return std::nullopt;
    const std::string id = company_context::canonical_company_id(json_utils::get_text(*paired, "company_id"));
    const std::string uuid = company_context::canonical_company_id(json_utils::get_text(*paired, "company_uuid"));
    // The file may be matched by either identifier. A missing one becomes "", which cannot equal
    // the non-empty wanted id.
    if (wanted != id && wanted != uuid) return std::nullopt;
    auto it = paired->find("r2_config");
    if (it == paired->end()) return std::nullopt;
    auto cfg = _normalize_r2_cfg(*it);
    // Normalising has made sure "api_token" exists before it is replaced by its decrypted text. An
    // exception from decryption makes get_r2_config skip this source.
    if (!cfg) return std::nullopt;
    (*cfg)["api_token"] =
        secure_store::decrypt_secret(json_utils::get_text(*cfg, "api_token"), secure_store::STORAGE_TOKEN_FIELD);
    return usable(cfg) ? cfg : std::nullopt;
}

}  // namespace

// Any failure to load the paired file is reported as "", so callers cannot tell it from a name
// that is not set.
std::string get_company_name() {
    try {
        return name_of(secure_store::load_company_config());
    } catch (...) {
        return "";
    }
}

std::optional<Json> _normalize_r2_cfg(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // Works on a copy and keeps unknown keys. A missing account_id is not filled in, which is what
    // usable() later detects.
    Json out = value;
    std::string bucket = json_utils::get_text(out, "bucket");
    // {"bucket": "a"} gains bucket_name "a", while a bucket_name that already has text is kept.
    if (!bucket.empty() && json_utils::get_text(out, "bucket_name").empty()) out["bucket_name"] = bucket;
    // Only absent keys are filled; one present with a null value stays null.
    for (const char* key : {"bucket_name", "api_token", "endpoint"})
        if (!out.contains(key)) out[key] = "";
    return out;
}

namespace {
// Guards the installed look-up, which may be replaced while other threads are asking for
// credentials.
std::mutex g_r2_lookup_mutex;
R2RecordLookup g_r2_lookup;
}  // namespace

void set_r2_record_lookup(R2RecordLookup lookup) {
    std::lock_guard lock(g_r2_lookup_mutex);
    g_r2_lookup = std::move(lookup);
}

std::optional<Json> get_r2_config(const CompanyArg& company_id) {
    // An explicit empty id is treated like no id and goes on to the environment's credentials
    // below.
    if (company_id && !company_id->empty()) {
        // Only the company's own credentials, never the global ones.
        const std::string wanted = company_context::canonical_company_id(*company_id);
        // An id of blanks ends here with nothing instead of reaching the environment's
        // credentials.
        if (wanted.empty()) return std::nullopt;
        R2RecordLookup tenant;
        {
            // The lock covers only the copy, so a slow look-up does not block other threads and
            // may itself call the setter.
            std::lock_guard lock(g_r2_lookup_mutex);
            tenant = g_r2_lookup;
        }
        if (tenant) {
            try {
                if (auto raw = tenant(wanted)) {
                    // The record may be stored as JSON text or as an object; both end as the same
                    // normalised mapping.
                    std::optional<Json> cfg = raw->is_string() ? json_utils::parse(raw->get<std::string>()) : raw;
                    if (cfg) cfg = _normalize_r2_cfg(*cfg);
                    // A record without an account_id is passed over and the files are tried next.
                    if (usable(cfg)) return cfg;
                }
            } catch (...) {
                // A failing tenant store falls back to the files.
            }
        }
        // The registry comes before the paired file. Each source has its own try, so a failure in
        // the first does not keep the second from being asked.
        for (auto source : {r2_from_registry, r2_from_paired_file}) {
            try {
                if (auto cfg = source(wanted)) return cfg;
            } catch (...) {
                // An unreadable source is skipped.
            }
        }
        return std::nullopt;
    }
    const Globals& g = globals();
    // All three values are needed; a partly set environment gives nothing, not an incomplete set.
    if (g.R2_ACCOUNT_ID.empty() || g.R2_API_TOKEN.empty() || g.R2_BUCKET_NAME.empty()) return std::nullopt;
    return _normalize_r2_cfg(Json{{"account_id", g.R2_ACCOUNT_ID},
                                  {"api_token", g.R2_API_TOKEN},
                                  {"bucket_name", g.R2_BUCKET_NAME},
                                  {"endpoint", ""}});
}

}  // namespace config
