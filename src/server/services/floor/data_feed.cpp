/*
 * Serves the record feed, its change probe and the scale rows. A real-time request first tries the
 * company's desktop and falls back to local files when no answer comes. Local answers for one
 * species are built row by row under the store lock and kept in the process cache under a key and
 * a signature of file fingerprints, while answers without a species are shaped from whole tables.
 * The probe takes no lock and reports file status only. Callers running at once share the
 * fingerprint memo, the map of relays in flight and the relay counter, the first two each behind a
 * mutex.
 */
#include "server/services/floor/data_feed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/floor/feed_rows.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "server/web/http.hpp"
#include "server/web/structured_logging.hpp"
#include "store/database.hpp"

namespace server::floor::data_feed {

namespace {

namespace dr = desktop_relay;
using feed_rows::Filter;
using feed_rows::JsonRows;
using feed_rows::Today;

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.data_feed");
    return l;
}

// Separates the fields of cache keys and signatures so that neighbours cannot run together: limit
// 5 with company "01" and limit 50 with company "1" would both read "501" without it. A control
// character is used because ordinary names do not contain one.
constexpr char kSep = '\x1f';

// The fingerprint of a file, computed again only when its status moved. The
// status taken is the device, inode, size, modification and change times:
// any write or replacement changes the change time, which no program can set
// back, so an unchanged status is an unchanged fingerprint. A hit then costs
// one status call per file instead of opening and hashing it.
struct StatKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime = 0, ctime = 0;
    bool operator==(const StatKey&) const = default;
};

std::string fingerprint_of(const std::optional<fs::path>& file) {
    // A fixed text stands for "no file", so a signature changes once a file is there.
    if (!file) return "none";
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return file_fingerprint::fingerprint(*file);
    // The status is taken before the hash. If the file changes in between, the memo pairs the old
    // status with the new hash, and the next call sees another status and hashes again; the other
    // order could keep a stale hash. Times are joined into nanoseconds: 10 s and 5 ns give
    // 10000000005.
    const StatKey now{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    static std::mutex mutex;
    static std::unordered_map<std::string, std::pair<StatKey, std::string>> memo;
    const std::string& key = file->native();
    {
        std::lock_guard lock(mutex);
        if (auto it = memo.find(key); it != memo.end() && it->second.first == now) return it->second.second;
    }
    // Hashing runs outside the mutex so that a large file does not hold up lookups of other files.
    // Two threads may hash the same file at once, which costs time but not correctness.
    std::string fp = file_fingerprint::fingerprint(*file);
    std::lock_guard lock(mutex);
    // Keeps the memo bounded by dropping it whole; the entries come back at one hash per file.
    if (memo.size() > 4096) memo.clear();
    memo[key] = {now, fp};
    return fp;
}

// ---- the relay ----

std::mutex& relay_mutex() {
    static std::mutex m;
    return m;
}
// Calls now running, by company and URL. Read or change it only while holding relay_mutex(); an
// entry lives from the start of a call until its answer is known.
std::map<std::string, std::shared_future<std::optional<std::string>>>& relays_in_flight() {
    static std::map<std::string, std::shared_future<std::optional<std::string>>> m;
    return m;
}
std::atomic<std::size_t>& relay_calls() {
    static std::atomic<std::size_t> n{0};
    return n;
}

std::string strip_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The company's registered desktop (fresh); on a desktop without one, the
// configured base when it may be used. Never an address from the request.
std::optional<std::string> relay_target(const config::CompanyArg& company, bool hosted) {
    auto base = dr::_get_registered_desktop_base(hosted, true, "app", true, company);
    if (!base && !hosted) {
        // The first variable that is set and not blank decides. If its address is not usable the
        // loop still stops, so DESKTOP_BASE is read only when DESKTOP_BASE_URL is unset or blank.
        for (const char* name : {"DESKTOP_BASE_URL", "DESKTOP_BASE"}) {
            const char* v = std::getenv(name);
            if (!v || text::trim(v).empty()) continue;
            if (dr::_desktop_base_is_usable(text::trim(v), false)) base = text::trim(v);
            break;
        }
    }
    if (!base) return std::nullopt;
    // The paths added later begin with "/", so trailing slashes are cut to avoid "//". A base made
    // only of slashes ends up empty and counts as no target.
    std::string b = strip_slash(*base);
    if (b.empty()) return std::nullopt;
    return b;
}

// One GET of the desktop, its 200 JSON body as it stands; nothing on any
// failure (marked for the back-off; `mark_errors` false leaves transport errors
// unmarked). Identical calls in flight share one.
std::optional<std::string> call_desktop(const std::string& base, const std::string& path_query,
                                        const config::CompanyArg& company, bool hosted, bool mark_errors) {
    if (!dr::_desktop_proxy_should_try(base)) {
        log().info("Relay ao desktop em back-off; usando os dados locais", {{"base", base}});
        return std::nullopt;
    }
    const std::string url = base + path_query;
    // The company is part of the key, so two companies asking for the same URL never share an
    // answer.
    const std::string key = company.value_or("") + "\n" + url;
    std::promise<std::optional<std::string>> promise;
    std::optional<std::shared_future<std::optional<std::string>>> under_way;
    {
        // Looking up and registering happen under one lock, so exactly one of several identical
        // callers finds no entry and makes the call. The others copy its future and wait outside
        // the lock.
        std::lock_guard lock(relay_mutex());
        auto& flights = relays_in_flight();
        if (auto it = flights.find(key); it != flights.end()) under_way = it->second;
        else flights.emplace(key, promise.get_future().share());
    }
    if (under_way) return under_way->get();
    std::optional<std::string> answer;
    try {
        relay_calls().fetch_add(1);
        const auto reply = dr::_desktop_proxy_get(url, hosted ? company : std::nullopt);
        // The body is only tested for being valid JSON and is passed on unchanged. A 200 whose
        // body is not JSON counts as a failure and marks the desktop for the back-off like any
        // other status.
        if (reply.status == 200 && Json::accept(reply.body)) {
            dr::_desktop_proxy_mark(base, true);
            answer = reply.body;
        } else {
            dr::_desktop_proxy_mark(base, false, "status=" + std::to_string(reply.status));
            log().warning("Desktop respondeu ao relay com erro; usando os dados locais",
                          {{"base", base}, {"status", reply.status}});
        }
    } catch (const std::exception& e) {
        if (mark_errors) dr::_desktop_proxy_mark(base, false, e.what());
        log().warning(std::string("Falha no relay ao desktop; usando os dados locais: ") + e.what(), {{"base", base}});
    }
    {
        // The entry is removed before the promise is fulfilled, so a request arriving after the
        // answer is known starts a new call instead of picking up a finished one. Callers already
        // waiting hold their own copy of the future. A failed call also reaches this point and
        // hands them an empty answer; without it they would wait on.
        std::lock_guard lock(relay_mutex());
        relays_in_flight().erase(key);
    }
    promise.set_value(answer);
    return answer;
}

std::optional<std::string> relay(const std::string& path, const std::vector<std::string>& params,
                                 const config::CompanyArg& company, bool hosted, bool mark_errors) {
    const auto target = relay_target(company, hosted);
    if (!target) {
        log().info("Nenhum endereço do desktop configurado para o relay; usando os dados locais");
        return std::nullopt;
    }
    return call_desktop(*target, path + "?" + text::join(params, "&"), company, hosted, mark_errors);
}

// ---- the record files ----

void warn_history_store_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        log().warning("Histórico do servidor indisponível para as linhas de hoje; usando os arquivos da empresa");
    });
}

// The species is trimmed and upper-cased here, while the signatures carry it as given. Two
// spellings therefore share a key but differ in signature.
std::string cache_key(std::string_view mode, std::string_view species, std::size_t limit,
                      const config::CompanyArg& company) {
    std::string k(mode);
    k += kSep;
    k += text::upper(text::trim(species));
    k += kSep;
    k += std::to_string(limit);
    k += kSep;
    k += company.value_or("");
    return k;
}

// The species record file, then the day's session rows of that species.
FeedAnswer species_feed(const DataQuery& q, std::size_t limit, const config::CompanyArg& company) {
    const std::string& species = *q.species;
    const auto record = config::get_csv_path(species, company);
    const auto session = config::get_company_balanca_session_path(company);
    // The day is read once and used for both the filter and the signature, so an answer built
    // around midnight cannot hold one day's rows under another day's signature.
    const std::optional<Today> today = q.today ? std::optional<Today>(Today::now()) : std::nullopt;
    const std::string key = cache_key(q.today ? "api_data_today" : "api_data_full_desktop", species, limit, company);
    // Runs twice: once without the lock to ask the cache, and again inside build under the lock,
    // so that the stored signature describes the very files the rows were read from.
    auto signature = [&] {
        std::string s = fingerprint_of(record);
        s += kSep;
        s += fingerprint_of(session);
        s += kSep;
        s += std::to_string(limit) + kSep + (q.today ? "today" : "full") + kSep + species + kSep + company.value_or("");
        // A "today" answer is of one day, whatever the files say.
        if (today) s += kSep + today->ymd;
        return s;
    };
    auto build = [&] {
        auto hold = database::csv_lock();
        feed_cache::Built b;
        b.signature = signature();
        b.gzip = std::make_shared<feed_cache::GzipStream>();
        JsonRows rows;
        // The rows are compressed while they are appended, so the JSON and gzip forms come from
        // one pass. The row writer gets a bare pointer, which is why the stream is first put in b,
        // its owner.
        rows.compress_into(b.gzip.get());
        const std::size_t n =
            record ? feed_rows::append_file_rows(*record, Filter{today, std::nullopt, limit}, rows) : 0;
        // The session rows fill what the record file left: with limit 100 and 30 record rows, up
        // to 70 follow. A limit already reached must skip this step, because limit - n would be 0
        // and 0 means no limit. The session file holds several species, hence the species filter
        // that the record file does not need.
        if (session && (limit == 0 || n < limit))
            feed_rows::append_file_rows(*session, Filter{today, species_fold(species), limit ? limit - n : 0}, rows);
        b.json = std::move(rows).finish();
        return b;
    };
    return FeedAnswer{feed_cache::process_cache().get(key, signature(), build)};
}

// Every row of the species' internal copy (no date filter), cached.
FeedAnswer internal_copy_feed(const fs::path& copy, const std::string& species, std::size_t limit,
                              const config::CompanyArg& company) {
    const std::string key = cache_key("api_data_internal_fast", species, limit, company);
    auto signature = [&] {
        return fingerprint_of(copy) + kSep + std::to_string(limit) + kSep + "internal_fast" + kSep + species + kSep +
               company.value_or("");
    };
    // Same pattern as in species_feed: the signature is taken again under the store lock, together
    // with the rows it stands for.
    auto build = [&] {
        auto hold = database::csv_lock();
        feed_cache::Built b;
        b.signature = signature();
        b.gzip = std::make_shared<feed_cache::GzipStream>();
        JsonRows rows;
        rows.compress_into(b.gzip.get());
        feed_rows::append_file_rows(copy, Filter{std::nullopt, std::nullopt, limit}, rows);
        b.json = std::move(rows).finish();
        return b;
    };
    return FeedAnswer{feed_cache::process_cache().get(key, signature(), build)};
}

// Step 8 over a table: today's rows, then the species, cut to the limit.
FeedAnswer shaped(TextTable table, bool today, const std::optional<std::string>& species, std::size_t limit) {
    std::optional<std::vector<std::size_t>> rows;
    // The row numbers refer to the table as it stands, so they are worked out before the table is
    // moved into shape_table. Without "today" the list stays unset, which is different from an
    // empty list of rows.
    if (today) rows = feed_rows::today_rows(table, Today::now());
    const std::optional<std::string> folded =
        species ? std::optional<std::string>(species_fold(*species)) : std::nullopt;
    return FeedAnswer{nullptr, feed_rows::shape_table(std::move(table), rows, folded, limit)};
}

TextTable joined_internal_copies(const config::CompanyArg& company) {
    TextTable joined;
    bool first = true;
    for (const auto& sp : config::load_species(company)) {
        // A species name becomes part of a file name, so a name that is not safe is passed over
        // instead of being read.
        if (!is_safe_species(sp)) continue;
        TextTable t = db_curral::ler_internal_copy(sp, company);
        if (t.empty()) continue;
        // The first table that is not empty is taken over whole and the rest are appended to it in
        // species order. When no species has rows, the result is an empty table.
        if (first) joined = std::move(t);
        else joined.append_table(t);
        first = false;
    }
    return joined;
}

// ---- the change probe ----

struct Probe {
    // What a poll compares to see a change. The rows field is 0 or 1, telling whether there is any
    // data row, and not a count.
    double mtime = 0.0;
    long long size = 0;
    int rows = 0;
    bool exists = false;
};

// Whether the file holds a second line (the first line and one byte more).
int has_second_line(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 0;
    char buf[4096];
    bool newline = false;
    int result = 0;
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        std::size_t i = 0;
        // Until the first newline is found, chunks are only searched. After it, one more byte is
        // enough: "A\n" gives 0 and "A\nB" gives 1. When the newline is the last byte of a chunk,
        // i equals n and the next read decides.
        if (!newline) {
            const void* nl = std::memchr(buf, '\n', n);
            if (!nl) continue;
            newline = true;
            i = static_cast<const char*>(nl) - buf + 1;
        }
        if (i < n) {
            result = 1;
            break;
        }
    }
    std::fclose(f);
    return result;
}

Probe probe(const std::optional<fs::path>& file) {
    Probe p;
    if (!file) return p;
    struct stat st {};
    // A missing file, or a path that is not a regular file, leaves the default probe with exists
    // false and zeros, so the caller needs no error path.
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return p;
    p.exists = true;
    p.size = static_cast<long long>(st.st_size);
    p.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    p.rows = has_second_line(*file);
    return p;
}

// The file the probe reads for a species.
std::optional<fs::path> probed_file(const std::string& species, bool desktop_source,
                                    const config::CompanyArg& company) {
    // An unsafe name yields no path at all, and the probe then reports it as a file that does not
    // exist.
    if (!is_safe_species(species)) return std::nullopt;
    if (desktop_source) return config::get_csv_path(species, company);
    const bool pig = species_fold(species) == "SUINO";
    return config::get_company_data_dir(company) / (pig ? "internal_copy_Suíno.csv" : "internal_copy_Bovino.csv");
}

}  // namespace

long long clamp_limit(long long limit) { return std::clamp(limit, 0LL, kMaxLimit); }

FeedAnswer get_all_data(const DataQuery& q, const config::CompanyArg& company) {
    const bool hosted = config::is_server_mode();
    if (q.rt) {
        std::vector<std::string> params;
        if (q.species) params.push_back("species=" + text::url_quote(*q.species));
        // Asks the desktop for its record files. "rt" is left out of the parameters, so the
        // desktop answers from its own data and does not relay again.
        params.push_back("desktop=true");
        if (q.today) params.push_back("today=true");
        if (q.limit != 0) params.push_back("limit=" + std::to_string(q.limit));
        if (auto body = relay("/api/data", params, company, hosted, true))
            return FeedAnswer{nullptr, std::move(*body), true};
    }
    // Only the local sources use the clamped limit; the relay above sent the limit as it was
    // given.
    const auto limit = static_cast<std::size_t>(clamp_limit(q.limit));
    // Checked before any path is built from the name. The answer is an empty list and not an
    // error.
    if (q.species && !is_safe_species(*q.species)) return FeedAnswer{nullptr, "[]"};
    if (hosted && q.today && q.species) warn_history_store_once();

    if (q.desktop || hosted) {
        if (q.species) return species_feed(q, limit, company);
        return shaped(db_curral::ler_csv({.company_id = company}), q.today, std::nullopt, limit);
    }
    if (q.species) {
        // The error_code overload makes a file that cannot be examined count as absent instead of
        // throwing, and the request goes on to the table reader below.
        std::error_code ec;
        const auto copy = db_curral::get_internal_copy_path(*q.species, company);
        if (copy && fs::is_regular_file(*copy, ec)) return internal_copy_feed(*copy, *q.species, limit, company);
        return shaped(db_curral::ler_internal_copy(*q.species, company), q.today, q.species, limit);
    }
    return shaped(joined_internal_copies(company), q.today, std::nullopt, limit);
}

FeedAnswer get_data_meta(const std::optional<std::string>& species, bool desktop, bool rt,
                         const config::CompanyArg& company) {
    const bool hosted = config::is_server_mode();
    if (rt) {
        std::vector<std::string> params;
        if (species) params.push_back("species=" + text::url_quote(*species));
        params.push_back("desktop=true");
        // The last argument keeps a transport error from marking the desktop. A failed probe
        // therefore does not put the full feed into back-off, though a bad status still does.
        if (auto body = relay("/api/data/meta", params, company, hosted, false))
            return FeedAnswer{nullptr, std::move(*body), true};
    }
    std::vector<std::string> names;
    if (species) {
        names.push_back(*species);
    } else {
        // If the species list cannot be loaded, the probe goes on with the two standard species so
        // that polling still gets an answer.
        try {
            names = config::load_species(company);
        } catch (...) {
            names = {config::ESPECIE_BOVINO, config::ESPECIE_SUINO};
        }
    }
    Json per_species = Json::object();
    double max_mtime = 0.0;
    long long total = 0;
    // No store lock here: the probe only asks whether a second line exists, and
    // a row being appended cannot make that answer wrong (a first row half
    // written already says "rows"); the lock would queue every poll of every
    // phone behind the saves.
    for (const auto& name : names) {
        if (text::trim(name).empty()) continue;
        const Probe p = probe(probed_file(name, desktop || hosted, company));
        per_species[name] = {{"mtime", p.mtime}, {"size", p.size}, {"rows", p.rows}, {"exists", p.exists}};
        // The newest time over all species lets a client compare one number. The total beside it
        // adds the 0 or 1 of each file, so it counts the species that have rows.
        max_mtime = std::max(max_mtime, p.mtime);
        total += p.rows;
    }
    const Json out{{"species", per_species}, {"overall_max_mtime", max_mtime}, {"overall_rows", total}};
    return FeedAnswer{nullptr, out.dump()};
}

Json get_balanca_data(const std::optional<std::string>& species, const config::CompanyArg& company) {
    Json out = Json::array();
    const auto path = config::get_company_balanca_entrada_path(company);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return out;
    try {
        const auto read = scale_table_cache::table(*path);
        if (!read.ok()) throw std::runtime_error(read.error);
        const TextTable& t = *read.table;
        std::optional<std::size_t> col;
        // Stops at the first column whose trimmed, upper-cased name matches either spelling. When
        // there is none, col stays unset and the filter below lets every row through.
        for (std::size_t c = 0; c < t.column_count() && !col; ++c) {
            const std::string u = text::upper(text::trim(t.columns()[c]));
            if (u == "ESPÉCIE" || u == "ESPECIE") col = c;
        }
        const std::string wanted = species ? species_fold(*species) : "";
        // Each row is keyed by the file's own column names, with every cell as text. If two
        // columns have the same name, the later cell replaces the earlier one.
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            if (species && col && species_fold(t.cell(r, *col)) != wanted) continue;
            Json row = Json::object();
            for (std::size_t c = 0; c < t.column_count(); ++c) row[t.columns()[c]] = t.cell(r, c).str();
            out.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        // Returns a new empty array, not out, which may already hold some of the rows when the
        // exception comes.
        return Json::array();
    }
    return out;
}

std::size_t relay_calls_for_tests() { return relay_calls().load(); }

// Clears the counter and the answer cache. The fingerprint memo stays, since its entries are
// checked against the file status on each use.
void reset_for_tests() {
    relay_calls().store(0);
    feed_cache::reset_process_cache_for_tests();
}

}  // namespace server::floor::data_feed
