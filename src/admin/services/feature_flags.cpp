/*
 * Decides whether a feature is on for a company or user, and keeps the flags in a database table.
 * Look-ups go through current(), which hands out a shared immutable snapshot and reloads it when
 * it is older than the TTL or marked stale; the decision is then made on that snapshot without
 * holding a lock. Writes go straight to the table and then call invalidate(), so the next look-up
 * reads the table again. The free functions at the end forward to one service per process, and
 * init_default_flags() fills in missing flags through it.
 */
#include "admin/services/feature_flags.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "admin/services/tenant_rows.hpp"
#include "core/text/text_utils.hpp"
#include "server/tenant/db_models.hpp"
#include "server/tenant/pool.hpp"
#include "server/web/structured_logging.hpp"

namespace feature_flags {

namespace {

namespace db = server::db_models;

const server::structured_logging::StructuredLogger& log() {
    static const server::structured_logging::StructuredLogger l("feature_flags");
    return l;
}

double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A company or user given as an empty text counts as not given.
std::optional<std::string> given(const std::optional<std::string>& v) {
    if (!v || text::trim(*v).empty()) return std::nullopt;
    // The trimmed text is returned because it is also hashed for the rollout: " 7 " and "7" must
    // land in the same bucket.
    return text::trim(*v);
}

// Compared trimmed and without regard to case, without building new texts.
bool same_id(std::string_view a, std::string_view b) {
    // Works on views, so nothing is allocated per list entry. The casts to unsigned char are
    // needed because isspace and toupper are undefined for negative char values.
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    a = trim(a);
    b = trim(b);
    // The sizes are compared first, since std::equal with three iterators would read past the end
    // of a shorter b. Example: " ab1 " and "AB1" are both 3 characters after trimming and match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

bool listed(const std::vector<std::string>& ids, const std::string& company) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return same_id(id, company); });
}

// An absent list and an empty one both mean that the flag is not restricted to certain companies.
// The two must stay equal here, because ids_text stores an absent list as "[]" and it comes back
// as an empty one.
bool has_list(const FeatureFlagConfig& f) { return f.company_ids && !f.company_ids->empty(); }

// Null, unparsable or non-array text gives an empty list, and elements that are not strings are
// skipped: ["A", 5] gives just "A".
std::vector<std::string> ids_from_text(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    auto parsed = json_utils::parse(*text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& v : *parsed)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Null, unparsable or JSON null text becomes an empty object. Another JSON value, such as an
// array, is kept as it is; get_config answers an empty object for it.
Json config_from_text(const std::optional<std::string>& text) {
    if (!text) return Json::object();
    auto parsed = json_utils::parse(*text);
    return parsed && !parsed->is_null() ? *parsed : Json::object();
}

// The positions follow the column order of the SELECT in _refresh_cache, so the two must be
// changed together. A null or non-numeric percentage counts as 0.
FeatureFlagConfig flag_from_row(const tenant_rows::Row& r) {
    FeatureFlagConfig f;
    f.name = r[0].value_or("");
    f.description = r[1].value_or("");
    f.enabled = tenant_rows::truthy(r[2]);
    f.rollout_percentage = static_cast<int>(text::parse_int(r[3].value_or("0")).value_or(0));
    f.company_ids = ids_from_text(r[4]);
    f.config = config_from_text(r[5]);
    return f;
}

std::string ids_text(const std::optional<std::vector<std::string>>& ids) {
    Json list = Json::array();
    if (ids)
        for (const auto& id : *ids) list.push_back(id);
    return list.dump();
}

// Writes every field of the named flag, updating its row or inserting one.
void write_flag(soci::session& sql, const FeatureFlagConfig& f) {
    // Named values shared by both statements. Absent optionals are stored as "[]" and "{}", never
    // as SQL null.
    tenant_rows::Named values = {{"n", f.name},
                                 {"d", f.description},
                                 {"e", f.enabled ? "1" : "0"},
                                 {"p", std::to_string(f.rollout_percentage)},
                                 {"c", ids_text(f.company_ids)},
                                 {"g", (f.config && !f.config->is_null() ? *f.config : Json::object()).dump()}};
    const auto existing =
        tenant_rows::select(sql, "SELECT CAST(id AS TEXT) FROM feature_flags WHERE name = :n", {{"n", f.name}});
    if (existing.empty()) {
        tenant_rows::execute(sql,
                             "INSERT INTO feature_flags (name, description, enabled, rollout_percentage, company_ids, "
                             "config) VALUES (:n, :d, :e, :p, :c, :g)",
                             values);
        return;
    }
    // Added just for the UPDATE, as the INSERT has no :u placeholder.
    values.emplace_back("u", tenant_rows::utc_now_text());
    tenant_rows::execute(sql,
                         "UPDATE feature_flags SET description = :d, enabled = :e, rollout_percentage = :p, "
                         "company_ids = :c, config = :g, updated_at = :u WHERE name = :n",
                         values);
}

}  // namespace

// An absent list or configuration is written as null, an empty list as []. Flags read from the
// table always carry both, so null appears just for a config built in code.
Json to_json(const FeatureFlagConfig& f) {
    Json ids = nullptr;
    if (f.company_ids) ids = Json(*f.company_ids);
    return {{"name", f.name},
            {"enabled", f.enabled},
            {"rollout_percentage", f.rollout_percentage},
            {"company_ids", ids},
            {"config", f.config ? *f.config : Json(nullptr)},
            {"description", f.description}};
}

int rollout_bucket(const std::string& name, const std::string& identifier) {
    // The digest fetched once and a context per thread: a look-up of a cached
    // flag must not pay OpenSSL's implicit fetch and allocation each time.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A digest context holds the state of one running hash, so threads cannot share it.
    // EVP_DigestInit_ex2 resets it on each call, which also clears what a failed earlier call left
    // behind.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 || EVP_DigestUpdate(ctx.get(), ":", 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), identifier.data(), identifier.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
        // Hashes the same bytes in one piece, so an identifier keeps its bucket whichever path
        // computed it.
        const std::string key = name + ":" + identifier;
        EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr);
    }
    // The digest as one big-endian number, reduced modulo 100 byte by byte.
    unsigned int rest = 0;
    // Reducing at each step gives the same remainder as reducing the whole number and cannot
    // overflow: the largest intermediate value is 99 * 256 + 255 = 25599. Example: bytes 1 and 44
    // give 1, then 256 + 44 = 300, so the bucket is 0.
    for (unsigned int i = 0; i < len; ++i) rest = (rest * 256 + digest[i]) % 100;
    return static_cast<int>(rest);
}

// An empty clock falls back to the system time; a supplied one lets the caller control how the
// cache ages.
FeatureFlagService::FeatureFlagService(Clock clock) : clock_(clock ? std::move(clock) : Clock(system_now)) {}

long long FeatureFlagService::reloads() const {
    std::lock_guard lock(mutex_);
    return reloads_;
}

bool FeatureFlagService::_refresh_cache() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Remembered before the table is read, so that an invalidate() during the read can be
        // noticed at the end.
        generation = generation_;
    }
    // Filled without holding mutex_, so look-ups on a fresh snapshot are not blocked by the
    // database.
    auto next = std::make_shared<Snapshot>();
    try {
        db::get_readonly_session([&](soci::session& sql) {
            using tenant_rows::text_of;
            const auto rows = tenant_rows::select(
                sql, "SELECT name, description, " + text_of("enabled") + ", " + text_of("rollout_percentage") + ", " +
                         text_of("company_ids") + ", " + text_of("config") + " FROM feature_flags ORDER BY id");
            for (const auto& r : rows) {
                FeatureFlagConfig f = flag_from_row(r);
                // If a name occurs twice, the row with the lowest id wins, as the rows come
                // ordered by id.
                if (next->index.count(f.name)) continue;
                // The index is stored before the push, when the size is still the position the
                // flag is about to take.
                next->index.emplace(f.name, next->flags.size());
                next->flags.push_back(std::move(f));
            }
        });
    } catch (const std::exception& e) {
        log().error(std::string("Failed to refresh feature flags cache: ") + server::tenant::db_error_text(e));
        // The old snapshot, its age and stale_ stay untouched, so look-ups keep answering from it
        // and the next one tries the table again.
        return false;
    }
    std::lock_guard lock(mutex_);
    cache_ = std::move(next);
    last_refresh_ = clock_();
    // A write of this process while the table was read may not be in it.
    stale_ = generation != generation_;
    ++reloads_;
    return true;
}

std::shared_ptr<const FeatureFlagService::Snapshot> FeatureFlagService::current(bool reload_if_stale) {
    // Takes and releases mutex_ by itself, because _refresh_cache locks the same non-recursive
    // mutex later. A snapshot aged exactly 60 s still counts as fresh.
    auto fresh = [&]() -> std::shared_ptr<const Snapshot> {
        std::lock_guard lock(mutex_);
        if (cache_ && !stale_ && clock_() - last_refresh_ <= kCacheTtl) return cache_;
        return nullptr;
    };
    if (auto c = fresh()) return c;
    if (reload_if_stale) {
        // Callers that find the cache stale queue here, so an expiry costs one table read and not
        // one per thread. reload_mutex_ is taken before mutex_; keep that order to avoid a
        // deadlock.
        std::lock_guard one(reload_mutex_);
        // Another caller may have reloaded while this one waited.
        if (auto c = fresh()) return c;
        _refresh_cache();
    }
    // Whatever is there after the attempt: the new snapshot, the old one if the reload failed, or
    // null if no reload has ever succeeded.
    std::lock_guard lock(mutex_);
    return cache_;
}

// The snapshot is kept, so it can still answer if the next reload fails. Raising the generation is
// what reaches a reload already under way, which would otherwise reset stale_.
void FeatureFlagService::invalidate() {
    std::lock_guard lock(mutex_);
    stale_ = true;
    ++generation_;
}

std::optional<FeatureFlagConfig> FeatureFlagService::_get_flag(const std::string& name) {
    const auto snapshot = current(true);
    if (!snapshot) return std::nullopt;
    auto it = snapshot->index.find(name);
    if (it == snapshot->index.end()) return std::nullopt;
    // Returns a copy, so the caller's flag outlives the snapshot.
    return snapshot->flags[it->second];
}

// The default answers just for an unknown flag or when no snapshot exists; a known flag that is
// disabled is false whatever the default. The checks run in order: switch, company list,
// percentage. A listed company must therefore still fall within the rollout.
bool FeatureFlagService::is_enabled(const std::string& name, const std::optional<std::string>& company_id,
                                    const std::optional<std::string>& user_id, bool default_value) {
    const auto snapshot = current(true);
    if (!snapshot) return default_value;
    auto it = snapshot->index.find(name);
    if (it == snapshot->index.end()) return default_value;
    // The reference stays valid through a concurrent reload because the local shared_ptr keeps
    // this snapshot alive.
    const FeatureFlagConfig& f = snapshot->flags[it->second];
    if (!f.enabled) return false;
    const auto company = given(company_id);
    const auto user = given(user_id);
    // A flag aimed at some companies is on only for them: a call that names
    // no company is none of them.
    if (has_list(f) && (!company || !listed(*f.company_ids, *company))) return false;
    // Buckets run from 0 to 99, so at 30 the buckets 0 to 29 are on and at 0 none is. Raising the
    // percentage keeps everyone who was already on. At 100 or more no identifier is needed.
    if (f.rollout_percentage < 100) {
        if (!user && !company) return false;
        // The user takes precedence over the company, so users of one company can get different
        // answers during a partial rollout. The name is part of the hash, so each flag spreads the
        // same identifiers differently.
        if (rollout_bucket(name, user ? *user : *company) >= f.rollout_percentage) return false;
    }
    return true;
}

Json FeatureFlagService::get_config(const std::string& name, const std::optional<std::string>& company_id) {
    const auto f = _get_flag(name);
    if (!f || !f->enabled) return Json::object();
    const auto company = given(company_id);
    if (has_list(*f) && (!company || !listed(*f->company_ids, *company))) return Json::object();
    if (f->rollout_percentage < 100 && !company) return Json::object();
    if (!f->config || !f->config->is_object()) return Json::object();
    return *f->config;
}

std::vector<FeatureFlagConfig> FeatureFlagService::get_all_flags() {
    // The result is ignored on purpose of the fallback below: after a failed reload the previous
    // snapshot is listed, or nothing if there is none.
    _refresh_cache();
    std::lock_guard lock(mutex_);
    return cache_ ? cache_->flags : std::vector<FeatureFlagConfig>{};
}

bool FeatureFlagService::create_flag(const std::string& name, bool enabled, int rollout_percentage,
                                     const std::optional<std::vector<std::string>>& company_ids,
                                     const std::optional<Json>& config, const std::string& description) {
    const FeatureFlagConfig f{name, enabled, rollout_percentage, company_ids, config, description};
    // A second try finds the row a simultaneous insert of another server made
    // (the unique name refused ours) and updates it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db::get_session([&](soci::session& sql) { write_flag(sql, f); });
            // Must follow the write. If it came first, a reload in between could read the old rows
            // and count as fresh for the whole TTL.
            invalidate();
            log().info("Feature flag '" + name + "' created/updated");
            return true;
        } catch (const std::exception& e) {
            if (attempt == 1) {
                log().error("Failed to create feature flag '" + name + "': " + server::tenant::db_error_text(e));
            }
        }
    }
    invalidate();
    return false;
}

bool FeatureFlagService::delete_flag(const std::string& name) {
    long long deleted = 0;
    try {
        db::get_session([&](soci::session& sql) {
            deleted = tenant_rows::execute(sql, "DELETE FROM feature_flags WHERE name = :n", {{"n", name}});
        });
    } catch (const std::exception& e) {
        log().error("Failed to delete feature flag '" + name + "': " + server::tenant::db_error_text(e));
        return false;
    }
    invalidate();
    if (deleted > 0) log().info("Feature flag '" + name + "' deleted");
    // False also when no row had the name. A deleted default flag is created again by the next
    // init_default_flags().
    return deleted > 0;
}

// Turning a flag off and on again does not bring back its earlier targeting: a flag at 25 % for
// two companies ends at 100 % for all of them.
bool FeatureFlagService::set_kill_switch(const std::string& name, bool enabled) {
    long long changed = 0;
    try {
        db::get_session([&](soci::session& sql) {
            changed = tenant_rows::execute(sql,
                                           "UPDATE feature_flags SET enabled = :e, rollout_percentage = :p, "
                                           "company_ids = '[]', updated_at = :u WHERE name = :n",
                                           {{"e", enabled ? "1" : "0"},
                                            {"p", enabled ? "100" : "0"},
                                            {"u", tenant_rows::utc_now_text()},
                                            {"n", name}});
        });
    } catch (const std::exception& e) {
        log().error("Failed to set kill switch of '" + name + "': " + server::tenant::db_error_text(e));
        return false;
    }
    invalidate();
    if (changed > 0) log().warning("Kill switch: feature '" + name + "' " + (enabled ? "enabled" : "disabled"));
    return changed > 0;
}

FeatureFlagService& get_feature_flag_service() {
    // Initialised at first use, which C++ makes thread-safe even when several threads arrive
    // together.
    static FeatureFlagService service;
    return service;
}

bool is_feature_enabled(const std::string& name, const std::optional<std::string>& company_id,
                        const std::optional<std::string>& user_id, bool default_value) {
    return get_feature_flag_service().is_enabled(name, company_id, user_id, default_value);
}

Json get_feature_config(const std::string& name, const std::optional<std::string>& company_id) {
    return get_feature_flag_service().get_config(name, company_id);
}

bool create_feature_flag(const std::string& name, bool enabled, int rollout_percentage,
                         const std::optional<std::vector<std::string>>& company_ids, const std::optional<Json>& config,
                         const std::string& description) {
    return get_feature_flag_service().create_flag(name, enabled, rollout_percentage, company_ids, config, description);
}

bool kill_switch(const std::string& name, bool enabled) {
    return get_feature_flag_service().set_kill_switch(name, enabled);
}

// The values follow the field order of FeatureFlagConfig. They apply just when a flag is first
// created, so editing an entry here does not change a row that already exists.
const std::vector<FeatureFlagConfig>& DEFAULT_FLAGS() {
    static const std::vector<FeatureFlagConfig> flags = {
        {"new_pdf_engine", false, 0, std::nullopt, Json{{"engine", "table_layout_v2"}},
         "Use new PDF generation engine (experimental)"},
        {"async_pdf_generation", true, 100, std::nullopt, std::nullopt,
         "Generate PDFs asynchronously through the task queue"},
        {"r2_sync_v2", false, 0, std::nullopt, std::nullopt, "New R2 sync implementation with better error handling"},
        {"whatsapp_notifications", true, 100, std::nullopt, std::nullopt, "Enable WhatsApp notifications"},
        {"email_notifications", true, 100, std::nullopt, std::nullopt, "Enable email notifications"},
        {"webhook_delivery", true, 100, std::nullopt, std::nullopt, "Enable webhook delivery"},
        {"backup_verification", true, 100, std::nullopt, std::nullopt, "Verify backup integrity after upload"},
        {"advanced_analytics", false, 0, std::nullopt, Json{{"retention_days", 90}},
         "Advanced analytics dashboard (premium)"},
        {"multi_farm_support", false, 0, std::nullopt, std::nullopt, "Support multiple farms per company"},
        {"api_rate_limit_v2", false, 0, std::nullopt, std::nullopt, "New rate limiting algorithm"},
    };
    return flags;
}

void init_default_flags() {
    auto& service = get_feature_flag_service();
    // Only a table that could be read tells which defaults are missing: an
    // unreadable one must not make the start overwrite the operator's flags.
    if (!service._refresh_cache()) {
        log().warning("Failed to initialize default feature flags: tabela feature_flags ilegível");
        return;
    }
    for (const auto& f : DEFAULT_FLAGS()) {
        // An existing flag is skipped because create_flag would replace all its fields, losing
        // changes made since. Each creation invalidates the cache, so the next pass of this loop
        // reads the table again.
        if (service._get_flag(f.name)) continue;
        if (!service.create_flag(f.name, f.enabled, f.rollout_percentage, f.company_ids, f.config, f.description)) {
            log().warning("Failed to initialize default feature flags: falha ao criar " + f.name);
            return;
        }
        log().info("Created default feature flag: " + f.name);
    }
}

}  // namespace feature_flags
