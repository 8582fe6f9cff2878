/*
 * Answers the web apps' history questions as JSON arrays: the snapshots of a species, the records
 * of one snapshot, and the snapshots that hold a brand or GTA. Each public read fills a Read with
 * a cache key, a lifetime, the desktop's path and a function over the open database; run() then
 * tries the sources in order and stores a full answer in the shared response cache. The search
 * walks each snapshot's stored text in growing pieces and reads on only while no record has
 * matched. Two pieces of state last as long as the process: the times of the throttled log lines
 * and the set of files whose indexes were attempted.
 */
#include "server/services/history_reads.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/history_rows.hpp"
#include "server/web/structured_logging.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"

namespace server::history_reads {

namespace fs = std::filesystem;
namespace relay = desktop_relay;
namespace hr = history_rows;
using gestor_banco::SnapshotConsulta;

namespace {

// Built on first use, so no other static object's construction can run into a logger that does not
// exist yet.
const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("history");
    return l;
}

// The steady clock serves only to measure the gap between log lines, so a change of the system
// time neither silences nor repeats them.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- log lines at most once a minute per file ----

constexpr double kLogEvery = 60;

// Guards last_logged(); due() and reset_for_tests() take it before they touch the map.
std::mutex& throttle_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, double>& last_logged() {
    static std::map<std::string, double> m;
    return m;
}

// True when the line of this kind for this file was not written in the last minute.
bool due(const std::string& kind, const fs::path& path) {
    // The line break keeps kind and path apart, so a fallback line and an error line for one file
    // are throttled separately.
    const std::string key = kind + "\n" + path.string();
    const double t = now_seconds();
    std::lock_guard lock(throttle_mutex());
    // The look-up and the update happen under one lock, so of several threads arriving together
    // only one is told to write. A refused call leaves the stored time alone: after a line at
    // second 100, a call at 130 is refused and one at 160 is due again.
    auto [it, fresh] = last_logged().try_emplace(key, t);
    if (fresh) return true;
    if (t - it->second < kLogEvery) return false;
    it->second = t;
    return true;
}

void log_fallback(const fs::path& path) {
    if (due("fallback", path)) log().warning("Fallback para SQLite em " + path.string());
}

void log_read_error(const fs::path& path, const std::string& error) {
    if (due("error", path)) log().error("Erro ao ler o histórico: " + error, {{"path", path.string()}});
}

// ---- the indexes, once per file and process ----

void ensure_indexes_once(const fs::path& path) {
    // Separate from the throttle lock, and released before the database is opened, so a slow index
    // build does not hold up threads that read other files.
    static std::mutex m;
    static std::set<std::string> done;
    {
        std::lock_guard lock(m);
        // The path is recorded before the attempt, so a failed attempt is not repeated in this
        // process. A second thread may also go on to read while the first is still building; the
        // indexes affect speed, not the result.
        if (!done.insert(path.string()).second) return;
    }
    try {
        auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWrite);
        // This call logs its own failures, so the catch below is mainly for a file that cannot be
        // opened for writing. Neither case stops the read that follows.
        hr::_ensure_sqlite_history_indexes(&db);
    } catch (const std::exception& e) {
        log().warning(std::string("Índices do histórico não criados: ") + e.what());
    }
}

// ---- the company and its file ----

std::optional<std::string> current_company() {
    // An empty company name is turned into no company, so run() has a single case to test.
    auto c = company_context::get_current_company();
    if (c && c->empty()) c.reset();
    return c;
}

// The company goes last in each cache key. Without one the key ends in ":", which is the form
// _history_cache_set refuses to store on the hosted server.
std::string company_part(const std::optional<std::string>& company) { return company.value_or(""); }

// ---- one read, in the common order ----

struct Read {
    std::string cache_key;
    // In seconds, as _history_cache_set takes it.
    double ttl = 0;
    std::string relay_path;  // path and query on the desktop
    // The answer from the open file; nothing stores nothing in the cache.
    std::function<std::optional<Json>(sqlite_db::Database&)> from_file;
};

// The desktop's array, or nothing (the failure marked for the back-off).
std::optional<Json> ask_desktop(const std::string& relay_path, const std::string& company) {
    const auto base = relay::_get_registered_desktop_base(true, true, "consulta", true, company);
    if (!base || !relay::_desktop_proxy_should_try(*base)) return std::nullopt;
    // The relay path starts with "/", so trailing slashes are cut from the base to avoid a double
    // one. The marks below still use *base as it was registered, the same text
    // _desktop_proxy_should_try was asked about.
    std::string root = *base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    try {
        const auto reply = relay::_desktop_proxy_get(root + relay_path, company);
        if (reply.status == 200) {
            auto body = json_utils::parse(reply.body);
            // Only a 200 whose body is an array counts as success. A 200 with any other body falls
            // through to the failure mark, and the caller goes on to the local copy.
            if (body && body->is_array()) {
                relay::_desktop_proxy_mark(*base, true);
                return body;
            }
        }
        relay::_desktop_proxy_mark(*base, false, "status=" + std::to_string(reply.status));
        log().warning("Desktop não respondeu o histórico; usando a cópia local", {{"status", reply.status}});
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // This message says the relay is already paused. Marking it again would count the pause
        // itself as a new failure of the desktop.
        if (what != "desktop_proxy_temporariamente_desativado") relay::_desktop_proxy_mark(*base, false, what);
        log().warning("Falha ao consultar o histórico no desktop: " + what);
    }
    return std::nullopt;
}

// Tries cache, desktop and file in that order and turns each failure into []. Only an answer that
// came from the desktop or from from_file is cached; the early [] returns are not, so a file or
// table that appears later is seen by the next call.
Json run(const Read& read) {
    if (auto cached = hr::_history_cache_get(read.cache_key)) return *cached;
    const auto company = current_company();
    const bool hosted = config::is_server_mode();
    // Comes before any relay or path look-up, so a hosted request without a company never reaches
    // a desktop or a database file.
    if (hosted && !company) return Json::array();
    if (hosted) {
        if (auto answer = ask_desktop(read.relay_path, *company))
            return hr::_history_cache_set(read.cache_key, *answer, read.ttl);
    }
    fs::path path;
    try {
        path = config::get_company_db_path(company);
    } catch (const std::exception& e) {
        // There is no path yet to throttle by, so this line is written at each failure.
        log().error(std::string("Erro ao ler o histórico: ") + e.what());
        return Json::array();
    }
    // Logged before the existence check, so a missing file leaves a trace as well.
    log_fallback(path);
    std::error_code ec;
    // The error_code form reports trouble as "not a regular file" instead of throwing outside the
    // try below.
    if (!fs::is_regular_file(path, ec)) return Json::array();
    try {
        std::optional<Json> answer;
        {
            auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadOnly);
            // The table is checked on a read-only connection first, because ensure_indexes_once
            // opens the file for writing and its indexes need the table. That connection is closed
            // before the writing one opens.
            if (!db.table_exists(gestor_banco::TABELA_HISTORICO)) return Json::array();
            db.close();
        }
        ensure_indexes_once(path);
        {
            auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadOnly);
            answer = read.from_file(db);
            db.close();
        }
        if (!answer) return Json::array();
        return hr::_history_cache_set(read.cache_key, *answer, read.ttl);
    } catch (const std::exception& e) {
        log_read_error(path, e.what());
        return Json::array();
    }
}

// "?1, ?2, ..." for n values.
std::string placeholders(std::size_t n, int first = 1) {
    std::string out;
    // placeholders(3, 2) gives "?2, ?3, ?4". Pass the same first to bind_all, or the values land
    // on the wrong parameters.
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", ?" : "?") + std::to_string(first + static_cast<int>(i));
    return out;
}

void bind_all(sqlite_db::Statement& st, const std::vector<std::string>& values, int first = 1) {
    for (std::size_t i = 0; i < values.size(); ++i) st.bind(first + static_cast<int>(i), values[i]);
}

// Encodes a query value for the desktop's URL, with blanks written as "+" in form style: "a b"
// becomes "a+b".
std::string form(std::string_view value) {
    std::string quoted = text::url_quote(value);
    return text::replace_all(quoted, "%20", "+");
}

// ---- search ----

const std::vector<std::string>& brand_keys() {
    // The order matters: field_value returns the first of these the record holds, before it looks
    // at names in another case.
    static const std::vector<std::string> k = {"FERRO",    "Ferro",        "ferro",    "N_FERRO",
                                               "Nº FERRO", "CURRAL_FERRO", "COD_FERRO"};
    return k;
}
const std::vector<std::string>& gta_keys() {
    static const std::vector<std::string> k = {"G.T.A.", "GTA", "G_T_A", "Gta", "gta", "N_GTA", "Nº GTA", "NUM_GTA"};
    return k;
}
std::set<std::string> upper_set(const std::vector<std::string>& keys) {
    std::set<std::string> out;
    for (const auto& k : keys) out.insert(text::upper(k));
    return out;
}

// The first of the names the record holds, else its first field named so in
// another case; "" when none.
std::string field_value(const SnapshotConsulta& s, std::size_t i, const std::vector<std::string>& names,
                        const std::set<std::string>& upper_names) {
    for (const auto& n : names)
        if (auto v = s.valor(i, n)) return std::string(*v);
    // Goes by the record's own field order, not the order of names. The upper-case form of each
    // key comes from the snapshot's key table, so it is not worked out again for each record.
    for (const auto& c : s.campos(i))
        if (upper_names.contains(s.chaves()[c.chave].maiusculo)) return std::string(c.valor);
    return "";
}

std::string record_brand(const SnapshotConsulta& s, std::size_t i) {
    static const std::set<std::string> upper = upper_set(brand_keys());
    std::string b = text::trim(field_value(s, i, brand_keys(), upper));
    // A brand stored as a decimal loses its tail, so "123.0" is compared as "123"; "12.50" stays
    // as it is.
    if (b.size() >= 2 && b.ends_with(".0")) b.resize(b.size() - 2);
    return text::upper(b);
}

std::string record_gta(const SnapshotConsulta& s, std::size_t i) {
    static const std::set<std::string> upper = upper_set(gta_keys());
    // Upper case and trimmed, so that "sem gta" in a record meets the "SEM GTA" test in
    // record_matches.
    return text::upper(text::trim(field_value(s, i, gta_keys(), upper)));
}

std::string without_leading_zeros(std::string_view s) {
    // "007" becomes "7"; a text of zeros only, and an empty one, become "0".
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(s.substr(first));
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A search text taken apart once by parse_search and then tested against each record. Which of
// rest, parts and query counts depends on the mode; query is also what snapshot_matches looks for
// in the whole text.
struct Search {
    enum class Mode { WithGta, WithoutGta, Brand, BrandAndGta, Free };
    Mode mode = Mode::Free;
    std::string query;               // upper case, not trimmed
    std::string rest;                // after the mode letter
    std::vector<std::string> parts;  // brand and GTA mode
};

Search parse_search(const std::string& raw) {
    Search s;
    s.query = text::upper(raw);
    const char first = s.query.empty() ? '\0' : s.query.front();
    s.rest = s.query.empty() ? "" : s.query.substr(1);
    // The mode letter is tested before the slash, so "G12/3" looks for GTAs containing "12/3",
    // while "12/345" gives the parts "12" and "345". The letter must be the very first character,
    // since the text is not trimmed here.
    if (first == 'G') s.mode = Search::Mode::WithGta;
    else if (first == 'S') s.mode = Search::Mode::WithoutGta;
    else if (first == 'F') s.mode = Search::Mode::Brand;
    else if (has(s.query, "/")) {
        s.mode = Search::Mode::BrandAndGta;
        for (const auto& p : text::split(s.query, "/"))
            if (auto t = text::trim(p); !t.empty()) s.parts.push_back(t);
    }
    return s;
}

// Expects brand and gta already normalized by record_brand and record_gta, because the comparisons
// are plain byte searches. An empty rest is contained in any text, so "G" alone matches each
// record with a GTA and "S" alone each one without.
bool record_matches(const Search& q, const std::string& brand, const std::string& gta) {
    const bool no_gta = gta.empty() || gta == "SEM GTA";
    switch (q.mode) {
        case Search::Mode::WithGta: return !no_gta && has(gta, q.rest);
        case Search::Mode::WithoutGta: return no_gta && has(brand, q.rest);
        case Search::Mode::Brand:
            // Brand mode asks for equality, not containment: "F12" matches "0012" but not "123".
            // "F" alone matches any record.
            return q.query == "F" || without_leading_zeros(brand) == without_leading_zeros(q.rest);
        case Search::Mode::BrandAndGta:
            // The two parts may come in either order, so "12/345" and "345/12" find the same
            // record. Parts after the second are ignored.
            if (q.parts.size() >= 2)
                return (has(brand, q.parts[0]) && has(gta, q.parts[1])) ||
                       (has(gta, q.parts[0]) && has(brand, q.parts[1]));
            if (q.parts.size() == 1) return has(brand, q.parts[0]) || has(gta, q.parts[0]);
            // Reached when nothing but slashes and blanks was typed; the text is then searched as
            // it stands.
            return has(brand, q.query) || has(gta, q.query);
        case Search::Mode::Free: return has(brand, q.query) || has(gta, q.query);
    }
    return false;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The upper-cased query anywhere in the upper-cased text. An ASCII query is
// compared byte by byte without upper-casing the whole snapshot.
bool text_holds(std::string_view text, const std::string& upper_query) {
    if (upper_query.empty()) return true;
    // A query with accents needs the full conversion of the text, since its letters take several
    // bytes and cannot be raised byte by byte.
    if (!is_ascii(upper_query)) return has(text::upper(text), upper_query);
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    return std::search(text.begin(), text.end(), upper_query.begin(), upper_query.end(),
                       [&](char a, char b) { return up(a) == b; }) != text.end();
}

bool snapshot_matches(std::string_view dados_json, const Search& q) {
    bool found = false;
    const bool read = SnapshotConsulta::percorrer(dados_json, [&](const SnapshotConsulta& s, std::size_t i) {
        // Returning false stops the walk at the first match.
        found = record_matches(q, record_brand(s, i), record_gta(s, i));
        return !found;
    });
    if (found) return true;
    if (!read) return false;  // not an array of records: skipped
    // Last resort when no record matched by brand or GTA: the query, mode letter included, is
    // looked for in the whole stored JSON, so it can also match other fields or field names.
    return text_holds(dados_json, q.query);
}

// The records of a row read a piece at a time: most searches are decided by
// the first records of a snapshot, so the rest of its text (often hundreds of
// kilobytes) is read only when they are not. Each piece doubles what was read.
class RowText {
public:
    RowText(sqlite3* db, sqlite3_int64 rowid) {
        if (sqlite3_blob_open(db, "main", "historico_lotes", "dados_json", rowid, 0, &blob_) != SQLITE_OK) {
            // The message is copied before the handle is closed, because SQLite may overwrite its
            // text on the next call.
            const std::string why = sqlite3_errmsg(db);
            if (blob_) sqlite3_blob_close(blob_);
            blob_ = nullptr;
            // A row without text is skipped like one that does not decode.
            if (why.find("null") == std::string::npos) throw sqlite_db::Error(why, sqlite3_errcode(db));
            return;
        }
        size_ = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
    }
    ~RowText() {
        if (blob_) sqlite3_blob_close(blob_);
    }
    // The object owns the open blob handle; a copy would close it twice.
    RowText(const RowText&) = delete;
    RowText& operator=(const RowText&) = delete;

    bool readable() const { return blob_ != nullptr; }
    bool complete() const { return text_.size() == size_; }
    std::string_view text() const { return text_; }
    void read_more() {
        constexpr std::size_t kFirst = 64 * 1024;
        // Reads up to 64 KiB, then 128, 256 and so on, never past the end: a 300 KiB text takes
        // four reads. Only the new bytes are fetched. Growing the string may move it, so a view
        // from text() must not be kept across this call.
        const std::size_t want = std::min(size_, std::max(kFirst, text_.size() * 2));
        const std::size_t from = text_.size();
        text_.resize(want);
        const int rc =
            sqlite3_blob_read(blob_, text_.data() + from, static_cast<int>(want - from), static_cast<int>(from));
        if (rc != SQLITE_OK) throw sqlite_db::Error("Falha ao ler dados_json", rc);
    }

private:
    sqlite3_blob* blob_ = nullptr;
    std::size_t size_ = 0;
    std::string text_;
};

// A partial text can only prove a match. A "no" needs the whole text, because later records or the
// text search in snapshot_matches may still hold the query. The loop ends because each round grows
// the text until it is complete, and an empty text is complete after the first round.
bool row_matches(sqlite3* db, sqlite3_int64 rowid, const Search& q) {
    RowText row(db, rowid);
    if (!row.readable()) return false;
    while (true) {
        row.read_more();
        if (row.complete()) return snapshot_matches(row.text(), q);
        // A text cut short ends the walk at the cut; what was whole is visited.
        bool found = false;
        SnapshotConsulta::percorrer(row.text(), [&](const SnapshotConsulta& s, std::size_t i) {
            found = record_matches(q, record_brand(s, i), record_gta(s, i));
            return !found;
        });
        if (found) return true;
    }
}

}  // namespace

std::string history_species_key(std::string_view species) {
    return text::upper(text::remove_accents(text::trim(species)));
}

std::vector<std::string> species_candidates(std::string_view species) {
    const std::string asked = text::trim(species);
    const std::string key = history_species_key(species);
    std::vector<std::string> out;
    if (key == "SUINO") out = {"Suíno", "Suino", "SUÍNO", "SUINO"};
    else if (key == "BOVINO") out = {"Bovino", "BOVINO"};
    // A species outside the two groups is looked up only in the spelling asked for.
    out.push_back(asked);
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    // Sorting puts equal spellings side by side, which std::unique needs. For "Bovino" two values
    // remain, "BOVINO" and "Bovino".
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

long long effective_limit(long long limit) {
    if (limit <= 0) return kDefaultLimit;
    return std::min(limit, kMaxLimit);
}

Json get_history_dates(const std::string& species, long long limit) {
    const std::string key = history_species_key(species);
    const auto company = current_company();
    const std::string asked = text::trim(species);
    Read read;
    // Key and relay path carry the limit as asked; it is bounded only for the SQL below. Limits 0
    // and 10 thus give the same rows from the file but separate cache entries.
    read.cache_key = "history_dates:" + key + ":" + std::to_string(limit) + ":" + company_part(company);
    read.ttl = kDatesTtl;
    read.relay_path = "/api/history/dates?species=" + form(asked) + "&limit=" + std::to_string(limit);
    // Captures this function's locals by reference, which holds only because run() calls it before
    // returning.
    read.from_file = [&](sqlite_db::Database& db) -> std::optional<Json> {
        const auto candidates = species_candidates(species);
        if (candidates.empty()) return Json::array();
        // The limit takes the number after the last species: two candidates give "?1, ?2" and
        // "LIMIT ?3".
        auto st = db.prepare("SELECT ts_referencia, data_lote, especie FROM historico_lotes WHERE especie IN (" +
                             placeholders(candidates.size()) + ") ORDER BY ts_referencia DESC LIMIT ?" +
                             std::to_string(candidates.size() + 1));
        bind_all(st, candidates);
        st.bind(static_cast<int>(candidates.size()) + 1, static_cast<std::int64_t>(effective_limit(limit)));
        Json out = Json::array();
        while (st.step()) {
            if (history_species_key(st.column_view(2)) != key) continue;
            out.push_back({{"ts", st.column_text(0)}, {"date", st.column_text(1)}, {"count", 1}});
        }
        return out;
    };
    return run(read);
}

Json get_history_data(const std::string& species, const std::string& ts) {
    const std::string key = history_species_key(species);
    const auto company = current_company();
    // The ts exactly as asked, in the key and on the desktop too: a ts with a
    // blank more is another snapshot (none), never the cached answer of this one.
    Read read;
    read.cache_key = "history_data:" + key + ":" + ts + ":" + company_part(company);
    read.ttl = kDataTtl;
    read.relay_path = "/api/history/data?species=" + form(text::trim(species)) + "&ts=" + form(ts);
    read.from_file = [&](sqlite_db::Database& db) -> std::optional<Json> {
        const auto candidates = species_candidates(species);
        if (candidates.empty()) return Json::array();
        auto st = db.prepare(
            "SELECT especie, dados_json, ts_referencia FROM historico_lotes WHERE ts_referencia = ?1 "
            "AND especie IN (" +
            placeholders(candidates.size(), 2) + ")");
        // The ts is parameter 1, so the species start at 2 in both placeholders() and bind_all().
        st.bind(1, ts);
        bind_all(st, candidates, 2);
        while (st.step()) {
            if (history_species_key(st.column_view(0)) != key) continue;
            auto rows = json_utils::parse(st.column_view(1));
            // The first row of the species decides: if its text is not an array the answer is [],
            // and no further row is tried.
            return rows && rows->is_array() ? *rows : Json::array();
        }
        return Json::array();
    };
    return run(read);
}

Json search_history(const std::string& species, const std::string& query) {
    const std::string key = history_species_key(species);
    const auto company = current_company();
    Read read;
    read.cache_key = "history_search:" + key + ":" + text::upper(query) + ":" + company_part(company);
    read.ttl = kSearchTtl;
    read.relay_path = "/api/history/search?species=" + form(text::trim(species)) + "&query=" + form(text::trim(query));
    read.from_file = [&](sqlite_db::Database& db) -> std::optional<Json> {
        const auto candidates = species_candidates(species);
        if (candidates.empty()) return Json::array();
        const Search q = parse_search(query);
        // The records are read by row id, a piece at a time (RowText).
        auto st = db.prepare("SELECT ts_referencia, data_lote, rowid, especie FROM historico_lotes WHERE especie IN (" +
                             placeholders(candidates.size()) + ") ORDER BY ts_referencia DESC");
        bind_all(st, candidates);
        Json out = Json::array();
        while (st.step()) {
            if (history_species_key(st.column_view(3)) != key) continue;
            // db.handle() is the connection the statement runs on, so RowText opens the record
            // text in the same database the row id came from. There is no LIMIT, so each snapshot
            // of the species is tested.
            if (row_matches(db.handle(), st.column_int(2), q))
                out.push_back({{"ts", st.column_text(0)}, {"date", st.column_text(1)}});
        }
        return out;
    };
    return run(read);
}

// Leaves the response cache and the set of indexed files as they are.
void reset_for_tests() {
    std::lock_guard lock(throttle_mutex());
    last_logged().clear();
}

}  // namespace server::history_reads
