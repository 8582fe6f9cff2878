#pragma once
// A small metric registry with the Prometheus text exposition: counters, gauges
// and histograms with labels.
//
// Request handling updates figures from every I/O thread at once, so the hot
// path takes no shared lock: each thread finds its series through its own
// cache (the registry's lock is taken only the first time a thread meets a
// label set), and a series keeps its values in a few cache-line stripes that
// threads share out, updated with relaxed atomics. The exposition adds the
// stripes up.
//
//     Registry reg;
//     auto hits = reg.add_counter("hits_total", "Hits", {"path"});
//     reg.inc(hits, {"/x"});
//     std::string text = reg.exposition();

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server::metrics {

using LabelValues = std::vector<std::string>;

// The content type of the text format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A number as the text format writes it: "3.0", "0.025", "1e+06", "+Inf".
std::string format_value(double v);
// A label value with "\\", "\"" and new lines escaped.
std::string escape_label_value(std::string_view v);

class Registry {
public:
    enum class Kind { Counter, Gauge, Histogram };
    using FamilyId = std::size_t;

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Families are written in the order they are added. A gauge's `type_name`
    // may differ from its name's kind ("gauge" for an information metric).
    FamilyId add_counter(std::string name, std::string help, std::vector<std::string> labels);
    FamilyId add_gauge(std::string name, std::string help, std::vector<std::string> labels);
    // Upper bounds in increasing order; "+Inf" is added.
    FamilyId add_histogram(std::string name, std::string help, std::vector<std::string> labels,
                           std::vector<double> buckets);

    // One series of a family, found once and updated many times: stays valid
    // for the registry's life (a cleared family's old series only stop showing).
    struct Series;
    using Handle = Series*;
    Handle handle(FamilyId family, const LabelValues& values);
    static void inc(Handle series, double amount = 1);
    static void observe(Handle series, double value);

    // Counter: adds a non-negative amount. Gauge: adds any amount (a gauge is
    // either added to or set, never both).
    void inc(FamilyId family, const LabelValues& values, double amount = 1);
    void set(FamilyId family, const LabelValues& values, double value);
    void observe(FamilyId family, const LabelValues& values, double value);
    // Removes every series of a family (an information metric set anew).
    void clear(FamilyId family);

    std::string exposition() const;

private:
    struct Family;
    Series* series(FamilyId family, const LabelValues& values);

    const std::size_t id_;  // tells one registry's thread caches from another's
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Family>> families_;
    std::atomic<std::size_t> generation_{0};  // bumped by clear(): thread caches start over
};

}  // namespace server::metrics
