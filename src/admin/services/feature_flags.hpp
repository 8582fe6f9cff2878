#pragma once
// Feature flags of the hosted administration, kept in the tenant table
// "feature_flags" and read through a cache of 60 s.
//
// The cache is one immutable snapshot of the whole table behind a mutex-guarded
// shared_ptr: a reload builds a new snapshot apart and swaps it in, so a
// reader holds either the old map or the new one and a cached look-up costs a
// lock and a map search. A name the last reload did not find counts as
// missing until the next reload (60 s, or at once after a write of this
// process), so made-up names never make every look-up read the table.
//
// Decisions deny by default: a flag aimed at a list of companies is off for a
// call that names no company.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text/json_utils.hpp"

namespace feature_flags {

struct FeatureFlagConfig {
    std::string name;
    bool enabled = false;
    int rollout_percentage = 0;
    std::optional<std::vector<std::string>> company_ids;
    std::optional<Json> config;
    std::string description;
};

// {"name", "enabled", "rollout_percentage", "company_ids", "config", "description"}.
Json to_json(const FeatureFlagConfig& flag);

// The bucket of an identifier for a flag: SHA-256 of name ":" identifier
// (UTF-8), read as one unsigned big-endian number, modulo 100.
int rollout_bucket(const std::string& name, const std::string& identifier);

class FeatureFlagService {
public:
    using Clock = std::function<double()>;  // UTC seconds since the epoch

    explicit FeatureFlagService(Clock clock = {});

    static constexpr double kCacheTtl = 60.0;

    // The cached flag (reloaded first when the cache is older than 60 s).
    std::optional<FeatureFlagConfig> _get_flag(const std::string& name);
    bool is_enabled(const std::string& name, const std::optional<std::string>& company_id = std::nullopt,
                    const std::optional<std::string>& user_id = std::nullopt, bool default_value = false);
    Json get_config(const std::string& name, const std::optional<std::string>& company_id = std::nullopt);
    // Reloads, then every flag in the order the table gave them.
    std::vector<FeatureFlagConfig> get_all_flags();
    // Creates the flag or replaces every field of the existing one.
    bool create_flag(const std::string& name, bool enabled, int rollout_percentage,
                     const std::optional<std::vector<std::string>>& company_ids, const std::optional<Json>& config,
                     const std::string& description);
    bool delete_flag(const std::string& name);
    // On at 100 % or off at 0 % for every company (the list is cleared); the
    // description and configuration stay. Nothing is created: false when no
    // flag has the name or the write failed.
    bool set_kill_switch(const std::string& name, bool enabled);

    // Reads the table into a new snapshot; false (logged, cache kept) on failure.
    bool _refresh_cache();
    // How many reloads read the table (tests and benchmarks).
    long long reloads() const;
    // Drops the cache: the next look-up reads the table (after a write of
    // this process, or when the process's database changed).
    void invalidate();

private:
    struct Snapshot {
        std::vector<FeatureFlagConfig> flags;  // table order
        std::map<std::string, std::size_t> index;
    };
    std::shared_ptr<const Snapshot> current(bool reload_if_stale);

    Clock clock_;
    mutable std::mutex mutex_;  // guards cache_, last_refresh_, stale_
    std::shared_ptr<const Snapshot> cache_;
    double last_refresh_ = 0;
    bool stale_ = true;
    std::uint64_t generation_ = 0;  // counts this process's writes
    std::mutex reload_mutex_;       // one reload at a time
    long long reloads_ = 0;
};

// The process's one service, made at first use.
FeatureFlagService& get_feature_flag_service();
// The same service, for the routes.
inline FeatureFlagService& get_feature_flags() { return get_feature_flag_service(); }

bool is_feature_enabled(const std::string& name, const std::optional<std::string>& company_id = std::nullopt,
                        const std::optional<std::string>& user_id = std::nullopt, bool default_value = false);
Json get_feature_config(const std::string& name, const std::optional<std::string>& company_id = std::nullopt);
bool create_feature_flag(const std::string& name, bool enabled = false, int rollout_percentage = 0,
                         const std::optional<std::vector<std::string>>& company_ids = std::nullopt,
                         const std::optional<Json>& config = std::nullopt, const std::string& description = "");
bool kill_switch(const std::string& name, bool enabled);

// The flags every start makes sure of, in this order.
const std::vector<FeatureFlagConfig>& DEFAULT_FLAGS();

// Creates each default flag that does not exist yet ("Created default feature
// flag: " + name); logs a warning and returns on any failure.
void init_default_flags();

}  // namespace feature_flags
