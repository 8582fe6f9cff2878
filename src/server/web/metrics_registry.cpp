/*
 * Keeps each metric figure as a sum spread over atomic doubles and writes the sums out as
 * Prometheus text. An update by family and label values is first resolved to a series, through a
 * per-thread cache or, on a miss, through the family's map under the registry's lock; the update
 * itself then touches only that series' atomics. Clearing a family sets its series aside instead
 * of freeing them and advances a generation number that tells thread caches to drop their
 * pointers. The exposition copies the series pointers under the same lock, then adds up the
 * stripes while it formats.
 */
#include "server/web/metrics_registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

namespace server::metrics {

namespace {

constexpr std::size_t kStripes = 8;
constexpr std::size_t kPerLine = 8;  // doubles in a 64-byte cache line

// The alignment gives each stripe cache lines of its own, so threads on different stripes don't
// slow each other down by writing to one line. The zeros matter because total() also adds in
// stripes that no thread has written.
struct alignas(64) Line {
    std::atomic<double> v[kPerLine];
    Line() {
        for (auto& x : v) x.store(0, std::memory_order_relaxed);
    }
};

// Ids are handed out in sequence and not given back, so a new registry can't pick up series
// pointers that a thread still caches for a destroyed one.
std::atomic<std::size_t> next_registry_id{1};
std::atomic<unsigned> next_stripe{0};

// A thread takes its stripe on its first call and keeps it. The ninth thread to ask gets stripe 0
// again, so stripes can be shared and updates must be atomic additions.
unsigned this_thread_stripe() {
    thread_local const unsigned stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
}

void add_to(std::atomic<double>& a, double amount) { a.fetch_add(amount, std::memory_order_relaxed); }

// The family and its label values as one text, each part length-prefixed so
// that no two label sets share a key whatever bytes they hold.
std::string series_key(std::size_t family, const LabelValues& values) {
    // {"ab", "c"} and {"a", "bc"} hold the same letters, but their lengths (2, 1 against 1, 2)
    // keep the keys apart. Native byte order is enough, as the key stays in memory.
    std::string key;
    std::size_t size = sizeof family;
    for (const auto& v : values) size += sizeof(std::uint32_t) + v.size();
    key.reserve(size);
    key.append(reinterpret_cast<const char*>(&family), sizeof family);
    for (const auto& v : values) {
        const auto n = static_cast<std::uint32_t>(v.size());
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(v);
    }
    return key;
}

// Quotes pass unchanged because help text isn't quoted in the exposition; a raw new line would cut
// the HELP line short.
std::string escape_help(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string format_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    const double a = std::fabs(v);
    std::to_chars_result r;
    // to_chars without a precision gives the shortest digits that read back as the same double.
    // 0.00001 takes this branch and becomes "1e-05"; zero is kept out of it and ends up as "0.0".
    if (a != 0 && (a < 1e-4 || a >= 1e16)) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    // Whole numbers of more than six digits switch to an exponent ("1e+06"), as
    // the usual clients write bucket bounds.
    const auto dot = s.find('.');
    // 1000000 arrives as "1000000.0" with its dot at 7: the mantissa "1.000000" is trimmed to "1"
    // and the exponent is 7 - 1 = 6, which gives "1e+06". 100000 has its dot at 6 and stays
    // "100000.0".
    if (v > 0 && dot != std::string::npos && dot > 6 && s.ends_with(".0")) {
        std::string mantissa = s.substr(0, 1) + "." + s.substr(1, dot - 1);
        while (!mantissa.empty() && (mantissa.back() == '0' || mantissa.back() == '.')) {
            bool was_dot = mantissa.back() == '.';
            mantissa.pop_back();
            if (was_dot) break;
        }
        const int exponent = static_cast<int>(dot) - 1;
        s = mantissa + "e+" + (exponent < 10 ? "0" : "") + std::to_string(exponent);
    }
    return s;
}

std::string escape_label_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The figures of one label set: every stripe holds the same row of doubles, and a slot's real
// value is its sum across the stripes.
struct Registry::Series {
    LabelValues values;
    // Points into the Family, whose address stays fixed because the registry holds it by
    // unique_ptr.
    const std::vector<double>* bounds;  // the family's histogram bounds
    bool counter = false;
    std::size_t stride;  // doubles per stripe
    std::unique_ptr<Line[]> lines;
    std::size_t lines_per_stripe;

    Series(LabelValues v, const std::vector<double>* b, std::size_t doubles)
        : values(std::move(v)), bounds(b), stride(doubles) {
        lines_per_stripe = (doubles + kPerLine - 1) / kPerLine;
        lines.reset(new Line[lines_per_stripe * kStripes]);
    }
    std::atomic<double>& at(std::size_t stripe, std::size_t i) {
        return lines[stripe * lines_per_stripe + i / kPerLine].v[i % kPerLine];
    }
    // Writers aren't stopped meanwhile, so a sum read during updates may hold some of them and
    // miss others.
    double total(std::size_t i) {
        double sum = 0;
        for (std::size_t s = 0; s < kStripes; ++s) sum += at(s, i).load(std::memory_order_relaxed);
        return sum;
    }
};

struct Registry::Family {
    std::string name, help, type;
    Kind kind;
    std::vector<std::string> labels;
    std::vector<double> buckets;  // histograms: upper bounds without +Inf
    // The map's order by label values is also the order of the series in the exposition.
    std::map<LabelValues, std::unique_ptr<Series>> series;
    std::vector<std::unique_ptr<Series>> retired;  // cleared, kept while thread caches may point at them

    // With 10 bounds, slots 0 to 9 count the bounded buckets, slot 10 counts "+Inf" and slot 11
    // sums the observed values. observe() and exposition() both rely on this layout.
    std::size_t doubles() const { return kind == Kind::Histogram ? buckets.size() + 2 : 1; }
};

Registry::Registry() : id_(next_registry_id.fetch_add(1)) {}
// Defined here because destroying families_ needs the complete Family type, which the header only
// declares.
Registry::~Registry() = default;

// The id is the index in families_, so families must not be removed or reordered once added.
Registry::FamilyId Registry::add_counter(std::string name, std::string help, std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    families_.push_back(std::make_unique<Family>(
        Family{std::move(name), std::move(help), "counter", Kind::Counter, std::move(labels), {}, {}, {}}));
    return families_.size() - 1;
}

Registry::FamilyId Registry::add_gauge(std::string name, std::string help, std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    families_.push_back(std::make_unique<Family>(
        Family{std::move(name), std::move(help), "gauge", Kind::Gauge, std::move(labels), {}, {}, {}}));
    return families_.size() - 1;
}

Registry::FamilyId Registry::add_histogram(std::string name, std::string help, std::vector<std::string> labels,
                                           std::vector<double> buckets) {
    // observe() searches the bounds by bisection and exposition() accumulates them in order; both
    // need them ascending.
    std::sort(buckets.begin(), buckets.end());
    std::lock_guard lock(mutex_);
    families_.push_back(std::make_unique<Family>(Family{std::move(name), std::move(help), "histogram",
                                                        Kind::Histogram, std::move(labels), std::move(buckets), {}, {}}));
    return families_.size() - 1;
}

Registry::Series* Registry::series(FamilyId family, const LabelValues& values) {
    struct Cache {
        std::size_t generation = 0;
        std::unordered_map<std::string, Series*> map;
    };
    thread_local std::unordered_map<std::size_t, Cache> caches;
    Cache& cache = caches[id_];
    const std::size_t generation = generation_.load(std::memory_order_acquire);
    // Must come before the lookup: after a clear() the cached pointers may lead to retired series,
    // whose updates would no longer show.
    if (cache.generation != generation) {
        cache.map.clear();
        cache.generation = generation;
    }
    std::string key = series_key(family, values);
    if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;

    std::lock_guard lock(mutex_);
    Family& f = *families_.at(family);
    LabelValues v = values;
    // Missing label values become empty and surplus ones are dropped, so exposition() can index
    // one value per label name.
    v.resize(f.labels.size());
    auto& slot = f.series[v];
    if (!slot) {
        slot = std::make_unique<Series>(v, &f.buckets, f.doubles());
        slot->counter = f.kind == Kind::Counter;
    }
    Series* s = slot.get();
    // A clear() after our read of the generation must not leave its series in this cache.
    if (generation_.load(std::memory_order_acquire) == generation) cache.map.emplace(std::move(key), s);
    return s;
}

Registry::Handle Registry::handle(FamilyId family, const LabelValues& values) { return series(family, values); }

void Registry::inc(Handle s, double amount) {
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative amounts.
    if (s->counter && !(amount >= 0)) return;  // a counter only grows
    add_to(s->at(this_thread_stripe(), 0), amount);
}

void Registry::observe(Handle s, double value) {
    const auto& bounds = *s->bounds;
    // lower_bound finds the first bound not below the value, so a bound belongs to its own bucket:
    // with 0.01, 0.025, 0.05 a value of 0.05 gives index 2. A value above the last bound gives
    // bounds.size(), the "+Inf" slot.
    const std::size_t bucket =
        static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    const unsigned stripe = this_thread_stripe();
    add_to(s->at(stripe, bucket), 1);
    add_to(s->at(stripe, bounds.size() + 1), value);
}

void Registry::inc(FamilyId family, const LabelValues& values, double amount) { inc(series(family, values), amount); }

void Registry::set(FamilyId family, const LabelValues& values, double value) {
    Series* s = series(family, values);
    // The whole value goes into stripe 0 and the others are zeroed, so total() returns exactly
    // what was set, whichever thread set it.
    s->at(0, 0).store(value, std::memory_order_relaxed);
    for (std::size_t i = 1; i < kStripes; ++i) s->at(i, 0).store(0, std::memory_order_relaxed);
}

void Registry::observe(FamilyId family, const LabelValues& values, double value) {
    observe(series(family, values), value);
}

void Registry::clear(FamilyId family) {
    std::lock_guard lock(mutex_);
    Family& f = *families_.at(family);
    for (auto& [values, s] : f.series) f.retired.push_back(std::move(s));
    f.series.clear();
    // Advanced while the lock is held, so series() can't cache a series that is being retired
    // here. The number covers the whole registry: other families' series are looked up once more
    // too, but keep their figures.
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::string Registry::exposition() const {
    // The lock is held only to copy the series pointers (series are never
    // freed while the registry lives, and their names never change); the text
    // is written from that copy while requests go on updating and adding series.
    struct FamilySnapshot {
        const Family* family;
        std::vector<Series*> series;
    };
    std::vector<FamilySnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot.reserve(families_.size());
        for (const auto& fp : families_) {
            FamilySnapshot fs{fp.get(), {}};
            fs.series.reserve(fp->series.size());
            for (const auto& entry : fp->series) fs.series.push_back(entry.second.get());
            snapshot.push_back(std::move(fs));
        }
    }
    std::string out;
    for (const auto& [fam, series] : snapshot) {
        const Family& f = *fam;
        out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (Series* s : series) {
            const LabelValues& values = s->values;
            std::string labels;
            for (std::size_t i = 0; i < f.labels.size(); ++i) {
                if (i) labels += ",";
                labels += f.labels[i] + "=\"" + escape_label_value(values[i]) + "\"";
            }
            if (f.kind != Kind::Histogram) {
                out += f.name + (labels.empty() ? "" : "{" + labels + "}") + " " + format_value(s->total(0)) + "\n";
                continue;
            }
            const std::string sep = labels.empty() ? "" : ",";
            // Buckets are stored separately, while the format wants each to include the lower
            // ones: counts of 2, 1, 0 are written as 2, 3, 3.
            double cumulative = 0;
            for (std::size_t b = 0; b <= f.buckets.size(); ++b) {
                cumulative += s->total(b);
                const std::string le = b < f.buckets.size() ? format_value(f.buckets[b]) : "+Inf";
                out += f.name + "_bucket{" + labels + sep + "le=\"" + le + "\"} " + format_value(cumulative) + "\n";
            }
            const std::string braces = labels.empty() ? "" : "{" + labels + "}";
            // Reuses the running total instead of reading the stripes again, so the count always
            // equals the "+Inf" bucket just written, even during updates.
            out += f.name + "_count" + braces + " " + format_value(cumulative) + "\n";
            out += f.name + "_sum" + braces + " " + format_value(s->total(f.buckets.size() + 1)) + "\n";
        }
    }
    return out;
}

}  // namespace server::metrics
