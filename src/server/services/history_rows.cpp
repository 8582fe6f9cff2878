/*
 * Holds what reading and changing history snapshots share: the response cache of the process, the
 * date and record id parsers, the writing of a GTA into a record, and the rewrite of a snapshot's
 * record list in SQLite. A pending record id yields species, ts and index; the first two select
 * the stored row, and the caller's change function turns its old list into the new one. That
 * function runs between the read and the UPDATE of one transaction, and cached answers are dropped
 * only after the commit. Failures mostly come back as text in the result, so callers must check it
 * before using the other fields.
 */
#include "server/services/history_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/web/structured_logging.hpp"
#include "store/sqlite_db.hpp"

namespace server::history_rows {

namespace fs = std::filesystem;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("history_rows");
    return l;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- the response cache ----

struct Entry {
    // Seconds on the clock of now_seconds(); the entry counts as expired from that very moment on.
    double expires = 0;
    Json value;
};
// Guards cache(). The public cache functions take it themselves, and it is not recursive, so they
// must not call each other while holding it.
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Entry, std::less<>>& cache() {
    static std::map<std::string, Entry, std::less<>> c;
    return c;
}

// The caller must hold the cache lock. Expired entries go first; if the cache is still full, those
// closest to expiry follow until one more entry fits.
void evict_for_room(std::map<std::string, Entry, std::less<>>& c, double now) {
    std::erase_if(c, [now](const auto& kv) { return kv.second.expires <= now; });
    while (c.size() >= HISTORY_CACHE_MAX) {
        auto soonest = std::min_element(
            c.begin(), c.end(), [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        c.erase(soonest);
    }
}

// ---- dates ----

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table below.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    // 29/02/2024 passes because February then has 28 + 1 days; 29/02/2023 does not.
    return d <= days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Reads up to `max_digits` digits (at least one) from s at pos.
bool read_number(std::string_view s, size_t& pos, size_t max_digits, int& out) {
    size_t start = pos;
    out = 0;
    // The digit limit, at most 4 for the callers here, keeps the number far from overflow. Digits
    // beyond it stay unread and fail the separator test: "123/" with a limit of 2 stops before the
    // "3".
    while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9')
        out = out * 10 + (s[pos++] - '0');
    return pos > start;
}

// One of "%d/%m/%Y", "%Y-%m-%d", "%d-%m-%Y", "%Y/%m/%d": the whole text must match.
std::optional<ReportDate> parse_with(std::string_view s, bool year_first, char sep) {
    size_t pos = 0;
    int a = 0, b = 0, c = 0;
    if (!read_number(s, pos, year_first ? 4 : 2, a)) return std::nullopt;
    if (pos >= s.size() || s[pos++] != sep) return std::nullopt;
    if (!read_number(s, pos, 2, b)) return std::nullopt;
    if (pos >= s.size() || s[pos++] != sep) return std::nullopt;
    if (!read_number(s, pos, year_first ? 2 : 4, c)) return std::nullopt;
    // Text left after the third number rejects the form, which is how "05-03-2024" fails as a
    // year-first date and is taken day first.
    if (pos != s.size()) return std::nullopt;
    const int y = year_first ? a : c, m = b, d = year_first ? c : a;
    if (!valid_date(y, m, d)) return std::nullopt;
    char folder[32], printed[32];
    // Padding makes the results uniform: "5/3/2024" gives the folder "2024-03-05" and the printed
    // "05/03/2024".
    std::snprintf(folder, sizeof folder, "%04d-%02d-%02d", y, m, d);
    std::snprintf(printed, sizeof printed, "%02d/%02d/%04d", d, m, y);
    return ReportDate{folder, printed};
}

// Makes "suino" and "Suíno" equal when the stored row is looked up.
std::string species_key(std::string_view species) { return text::upper(text::ascii_fold(text::trim(species))); }

std::string collapse_ws(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return "";
    // A value that is not a string is taken as its JSON text, so the number 123 becomes "123".
    // Runs of blanks then shrink to one: " 12  345 " becomes "12 345".
    std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    return text::join(text::split_ws(v), " ");
}

std::string iso_now() { return time_utils::format_local("%Y-%m-%dT%H:%M:%S"); }

}  // namespace

// A miss, an expired entry and an internal error all answer nothing, so a caller simply goes on to
// the real source. An expired entry is removed on the way.
std::optional<Json> _history_cache_get(const std::string& key) {
    try {
        std::lock_guard lock(cache_mutex());
        auto it = cache().find(key);
        if (it == cache().end()) return std::nullopt;
        if (it->second.expires > now_seconds()) return it->second.value;  // a copy
        cache().erase(it);
    } catch (...) {}
    return std::nullopt;
}

// Returns the value whether or not it was stored, so callers can return this call directly. A
// failure to store costs only the cached copy.
Json _history_cache_set(const std::string& key, const Json& value, double ttl_seconds) {
    try {
        // Written as a negation so that NaN is refused along with zero and negative lifetimes.
        if (!(ttl_seconds > 0)) return value;
        // The hosted server never caches an answer that belongs to no company.
        if (config::is_server_mode() && (key.empty() || key.back() == ':')) return value;
        const double now = now_seconds();
        std::lock_guard lock(cache_mutex());
        // The old entry is removed first; otherwise replacing a key in a full cache would push out
        // an unrelated one.
        cache().erase(key);
        evict_for_room(cache(), now);
        cache()[key] = Entry{now + ttl_seconds, value};
    } catch (...) {}
    return value;
}

// An empty list clears the whole cache; otherwise each key that starts with one of the prefixes
// goes. Only this process's cache is affected.
void _history_cache_invalidate(const std::vector<std::string>& prefixes) {
    std::lock_guard lock(cache_mutex());
    if (prefixes.empty()) {
        cache().clear();
        return;
    }
    std::erase_if(cache(), [&](const auto& kv) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& p) { return kv.first.rfind(p, 0) == 0; });
    });
}

// Counts expired entries too, as long as no get or set has removed them.
std::size_t _history_cache_size() {
    std::lock_guard lock(cache_mutex());
    return cache().size();
}

void _ensure_sqlite_history_indexes(sqlite_db::Database* connection) {
    if (!connection) return;
    try {
        // The first index serves listing one species by ts, the second finding a snapshot by its
        // ts. IF NOT EXISTS makes repeated calls harmless, and a failure is only logged because
        // the queries work without them.
        connection->exec(
            "CREATE INDEX IF NOT EXISTS idx_historico_lotes_species_ts ON historico_lotes (especie, ts_referencia);"
            "CREATE INDEX IF NOT EXISTS idx_historico_lotes_ts_species ON historico_lotes (ts_referencia, especie);");
    } catch (const std::exception& e) {
        log().warning(std::string("Nao foi possivel criar indices do historico SQLite: ") + e.what());
    }
}

std::optional<ReportDate> _parse_report_date_parts(std::string_view input) {
    std::string t = text::trim(input);
    if (t.empty()) return std::nullopt;
    // Drops a time part, so "2024-03-05T10:20:00" and "2024-03-05 10:20" both leave "2024-03-05".
    t = t.substr(0, t.find('T'));
    t = t.substr(0, t.find(' '));
    // Ten characters hold the longest accepted date; what follows them is ignored.
    const std::string head = t.substr(0, std::min<size_t>(10, t.size()));
    const std::pair<bool, char> forms[] = {{false, '/'}, {true, '-'}, {false, '-'}, {true, '/'}};
    for (auto [year_first, sep] : forms)
        if (auto r = parse_with(head, year_first, sep)) return r;
    return std::nullopt;
}

std::pair<std::string, std::string> _resolve_report_folder_date(std::string_view input, const Json& rows,
                                                                std::string_view ts_hint) {
    // The result has the printed date first and the folder date second, the reverse of
    // ReportDate's order.
    auto pair_of = [](const ReportDate& d) { return std::make_pair(d.printed, d.folder); };
    // Order of preference: the date asked for, the first record with a readable date, the ts hint,
    // then today. The result is therefore never empty.
    if (auto d = _parse_report_date_parts(input)) return pair_of(*d);
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            std::string v = json_utils::get_text(row, "DATA");
            // The lower-case field is read only when "DATA" is empty, not when it holds an
            // unreadable date.
            if (v.empty()) v = json_utils::get_text(row, "data");
            if (auto d = _parse_report_date_parts(v)) return pair_of(*d);
        }
    }
    if (auto d = _parse_report_date_parts(ts_hint)) return pair_of(*d);
    return {time_utils::format_local("%d/%m/%Y"), time_utils::format_local("%Y-%m-%d")};
}

// Splits "HIST|Bovino|2024-03-05T10:00:00|7" into species, ts and index 7. On failure error is
// set, while species and ts may already be filled in.
HistoryId _parse_history_pending_record_id(std::string_view input) {
    HistoryId r;
    const std::string id = text::trim(input);
    if (id.empty()) {
        r.error = "Registro pendente não informado.";
        return r;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Cuts at the first three bars only. A further bar stays in the last part, where the digit
    // check rejects it.
    while (parts.size() < 3) {
        size_t bar = id.find('|', start);
        if (bar == std::string::npos) break;
        parts.push_back(id.substr(start, bar - start));
        start = bar + 1;
    }
    parts.push_back(id.substr(start));
    const char* bad_shape = "Identificador da pendência do histórico inválido.";
    if (parts.size() < 4 || text::upper(text::trim(parts[0])) != "HIST") {
        r.error = bad_shape;
        return r;
    }
    r.species = text::trim(parts[1]);
    r.ts = text::trim(parts[2]);
    const std::string index = text::trim(parts[3]);
    size_t digits_from = (!index.empty() && (index[0] == '-' || index[0] == '+')) ? 1 : 0;
    // The limit of 18 characters keeps std::stoll below its overflow. A sign passes here, so "+3"
    // is 3, while "-1" is refused by the range check below.
    if (index.size() <= digits_from || index.size() > 18 ||
        !std::all_of(index.begin() + digits_from, index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        r.error = "Índice da pendência do histórico inválido.";
        return r;
    }
    r.index = std::stoll(index);
    if (r.species.empty() || r.ts.empty() || r.index < 0) r.error = bad_shape;
    return r;
}

// Reads no rows; it only parses the ids and makes sure they name one snapshot. Order and
// duplicates are kept. Check error first: after a bad id, those parsed before it are still in ids.
HistoryIdsOfOneBackup _load_history_rows_for_pending_record_ids(const std::vector<std::string>& ids) {
    HistoryIdsOfOneBackup out;
    for (const auto& id : ids) {
        HistoryId parsed = _parse_history_pending_record_id(id);
        if (!parsed.ok()) {
            out.error = parsed.error;
            return out;
        }
        out.ids.emplace_back(id, parsed);
    }
    if (out.ids.empty()) {
        out.error = "Nenhuma pendência resolvida foi informada.";
        return out;
    }
    out.species = out.ids.front().second.species;
    out.ts = out.ids.front().second.ts;
    // Species and ts are compared as written in the ids, so "Bovino" and "BOVINO" count as
    // different backups.
    for (const auto& [id, p] : out.ids)
        if (p.species != out.species || p.ts != out.ts) {
            out.error = "Selecione pendências do mesmo backup para gerar os documentos.";
            out.ids.clear();
            return out;
        }
    return out;
}

// Works on a copy and stores nothing; the caller has to persist r.row. Without a GTA number only
// the error is set.
GtaApplied _apply_gta_payload_to_history_row(const Json& row, const Json& payload) {
    GtaApplied r;
    const Json p = payload.is_object() ? payload : Json::object();
    const std::string gta = collapse_ws(p, "gta");
    if (gta.empty()) {
        r.error = "Número da GTA obrigatório.";
        return r;
    }
    r.row = row.is_object() ? row : Json::object();
    // All three spellings get the same number, because readers such as the history search stop at
    // the first one they find.
    for (const char* k : {"G.T.A.", "G_T_A", "GTA"}) r.row[k] = gta;
    const std::pair<const char*, const char*> fields[] = {{"fazenda", "NOME DA FAZENDA"},
                                                          {"prop_origem", "PROP. (ORIGEM)"},
                                                          {"municipio", "MUNICÍPIO (ORIGEM)"},
                                                          {"prop_destino", "PROP. (DESTINO)"}};
    const std::string now = time_utils::format_local("%Y-%m-%d %H:%M:%S");
    r.summary = {{"gta", gta}};
    for (auto [from, to] : fields) {
        const std::string v = collapse_ws(p, from);
        // An empty value leaves the record's field untouched, while the summary still reports it
        // as "".
        if (!v.empty()) r.row[to] = v;
        r.summary[from] = v;
    }
    // Keeps the time of the first GTA when another is applied later; the modification time is
    // always renewed.
    if (!r.row.contains("TIMESTAMP_GTA")) r.row["TIMESTAMP_GTA"] = now;
    r.row["TIMESTAMP_MODIFICACAO"] = now;
    return r;
}

PersistResult _persist_history_rows(const std::string& species, const std::string& ts,
                                    const std::function<Json(Json)>& change,
                                    const std::optional<std::string>& company_id) {
    return _persist_history_rows_text(
        species, ts,
        [&change](std::string stored) {
            // The change function always receives an array: text that does not decode, or is not a
            // list, reaches it as [].
            Json rows = json_utils::parse(stored).value_or(Json::array());
            if (!rows.is_array()) rows = Json::array();
            return json_utils::dumps(change(std::move(rows)));
        },
        company_id);
}

PersistResult _persist_history_rows_text(const std::string& species, const std::string& ts,
                                         const std::function<std::string(std::string)>& change,
                                         const std::optional<std::string>& company_id) {
    // No external history store runs beside this server: SQLite is the store.
    log().warning("Falha ao atualizar histórico no Neon, usando SQLite: armazenamento externo ausente");
    try {
        // A company passed in wins unless it is blank; otherwise the calling thread's company is
        // used.
        std::optional<std::string> company = company_id && !text::trim(*company_id).empty()
                                                 ? std::optional<std::string>(*company_id)
                                                 : company_context::get_current_company();
        if (company && company->empty()) company.reset();
        if (config::is_server_mode() && !company) return {false, "Banco histórico não encontrado."};
        const fs::path path = config::get_company_db_path(company);
        std::error_code ec;
        // A missing file is reported here and never reaches the open for writing.
        if (!fs::is_regular_file(path, ec)) return {false, "Banco histórico não encontrado."};

        auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWrite);
        _ensure_sqlite_history_indexes(&db);
        {
            // Reading, changing and writing share this transaction, so the change sees the list as
            // stored and not an earlier copy. If change throws, the commit is not reached and the
            // stored list stays as it was. Keep change short, since the transaction is open while
            // it runs.
            sqlite_db::Transaction tx(db);
            std::optional<std::string> stored_species;
            std::string stored_rows;
            {
                // Species are compared in code by species_key, not in SQL, so accents and case do
                // not matter. The inner block finishes this statement before the UPDATE runs.
                auto find = db.prepare("SELECT especie, dados_json FROM historico_lotes WHERE ts_referencia = ?1");
                find.bind(1, ts);
                const std::string wanted = species_key(species);
                while (find.step()) {
                    if (species_key(find.column_view(0)) != wanted) continue;
                    stored_species = find.column_text(0);
                    stored_rows = find.column_text(1);
                    break;
                }
            }
            if (!stored_species) return {false, "Registro do histórico não encontrado para essa espécie/data."};
            const std::string changed = change(std::move(stored_rows));
            {
                auto update = db.prepare(
                    "UPDATE historico_lotes SET dados_json = ?1, data_atualizacao = ?2 "
                    "WHERE ts_referencia = ?3 AND especie = ?4");
                // The WHERE needs the spelling found in the row: asked for "suino", it must still
                // say "Suíno" to match.
                update.bind(1, changed).bind(2, iso_now()).bind(3, ts).bind(4, *stored_species);
                update.run();
            }
            tx.commit();
        }
        db.close();
        // Must follow the commit. Cleared earlier, the cache could be refilled with the old list
        // by a read running in between.
        _history_cache_invalidate(HISTORY_PREFIXES);
        return {true, "Atualizado no SQLite."};
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao persistir histórico (SQLite): ") + e.what());
        return {false, e.what()};
    }
}

// Replaces the whole list and ignores what is stored, so a change saved since rows was read is
// overwritten. To edit one record, use the overload that takes a change function.
PersistResult _persist_history_rows(const std::string& species, const std::string& ts, const Json& rows,
                                    const std::optional<std::string>& company_id) {
    return _persist_history_rows(
        species, ts, [&rows](Json) { return rows; }, company_id);
}

}  // namespace server::history_rows
