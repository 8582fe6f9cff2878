/*
 * Stores GTA records per company and reports on which other days a GTA was already used in the lot
 * history. Saving and lookup work on one row per normalized number in gta_guardadas; the reuse
 * check turns the JSON snapshots of historico_lotes, in a second database, into an index from
 * normalized GTA to its uses. That index sits in a process-wide cache guarded by a mutex, under a
 * key taken from the file's state, the window length and today's date. Saving, lookup and check
 * catch standard exceptions and answer with an error object, an empty optional or an empty result.
 */
#include "db_gta.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "database.hpp"
#include "logging_config.hpp"
#include "sqlite_db.hpp"
#include "text_utils.hpp"

namespace db_gta {

namespace {

namespace chr = std::chrono;

auto log() { return logging_config::get_logger("db_gta"); }

const char* const GTA_OBRIGATORIA = "Numero da GTA obrigatorio.";
const char* const SEM_EMPRESA = "Empresa não identificada.";

std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's struct, so threads that ask at the same time do not share a
    // static buffer as they would with localtime.
    localtime_r(&t, &tm);
    return tm;
}

// strftime returns 0 when the text does not fit in the 64 bytes, which gives an empty string here
// instead of a cut one.
std::string format_tm(const std::tm& tm, const char* format) {
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// ISO 8601 local date and time to the second, without zone.
std::string now_iso() { return format_tm(local_now(), "%Y-%m-%dT%H:%M:%S"); }

chr::year_month_day today_local() {
    std::tm tm = local_now();
    // tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 4 is May 2025.
    return chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                               chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// The zero padding makes the order of the text the order of the dates ("2025-05-09" before
// "2025-05-10"). The SQL window and the newest-first sort of the check both compare days as plain
// text and rely on it.
std::string ymd_text(const chr::year_month_day& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

std::string today_iso() { return ymd_text(today_local()); }

std::string days_before_today_iso(int dias) {
    // Going through sys_days makes this a count of real days, so month and year ends come out
    // right: one day before 2025-03-01 is 2025-02-28.
    return ymd_text(chr::year_month_day{chr::sys_days{today_local()} - chr::days{dias}});
}

// Empty text is refused, and just the ASCII digits pass. The date parsers depend on both before
// they hand a part to std::stoi, which throws on empty text.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> valid_ymd(int y, unsigned m, unsigned d) {
    chr::year_month_day date{chr::year{y}, chr::month{m}, chr::day{d}};
    // ok() refuses dates the calendar does not have, such as 31/04 or 29/02/2025, so text of the
    // right shape can still yield no day.
    if (!date.ok()) return std::nullopt;
    return ymd_text(date);
}

// "%d/%m/%Y" with day and month of one or two digits and a four-digit year.
std::optional<std::string> parse_dmy(std::string_view s) {
    auto a = s.find('/');
    // Without a first slash there is no second search, since a + 1 would wrap round to 0.
    auto b = a == std::string_view::npos ? a : s.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view d = s.substr(0, a), m = s.substr(a + 1, b - a - 1), y = s.substr(b + 1);
    // A third slash stays inside the year and fails the digit test ("1/2/2025/3" gives the year
    // "2025/3"). The length limits keep std::stoi in range. "5/3/2025" passes and becomes
    // "2025-03-05".
    if (!all_digits(d) || !all_digits(m) || !all_digits(y) || d.size() > 2 || m.size() > 2 || y.size() != 4)
        return std::nullopt;
    return valid_ymd(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                     static_cast<unsigned>(std::stoi(std::string(d))));
}

// "%Y-%m-%d", alone or followed by a time ("2025-05-10T08:00:00").
std::optional<std::string> parse_ymd(std::string_view s) {
    // The length is tested first because the next tests index positions 4 and 7.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    // An eleventh character must separate date and time; the text behind it is not looked at,
    // since the day is all that is kept.
    if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
    std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    return valid_ymd(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                     static_cast<unsigned>(std::stoi(std::string(d))));
}

// Letters and digits in the Unicode sense (accented letters and other scripts' digits included).
bool is_letter_or_digit(char32_t cp) {
    // Spaces, punctuation, symbols and combining marks fall to the default branch and drop out of
    // the keys; letter-like and other numbers (NL, NO) stay.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

// Works on code points, not bytes, so a multi-byte letter is kept or dropped whole. "AB-12.345/6"
// becomes "AB123456", which makes different punctuation of one number meet in the same key.
std::string letters_and_digits(std::string_view upper_text) {
    std::u32string kept;
    for (char32_t cp : text::to_u32(upper_text))
        if (is_letter_or_digit(cp)) kept.push_back(cp);
    return text::from_u32(kept);
}

// The text a payload or record value stands for; null and absent are the empty text.
std::string value_text(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    return text::trim(database::cell_text(*it));
}

// The first of these keys with a non-blank value, trimmed; "" when none has one.
std::string row_get(const Json& record, std::initializer_list<std::string_view> keys) {
    // The order of the list is the priority. A blank value does not hide a later key: with TOTAL
    // "" and QTDE "12" the answer is "12".
    for (std::string_view key : keys) {
        auto it = record.find(key);
        if (it == record.end() || it->is_null()) continue;
        std::string v = text::trim(database::cell_text(*it));
        if (!v.empty()) return v;
    }
    return "";
}

// ---------------------------------------------------------------- stored GTAs

GtaGuardada row_from_payload(const Json& payload, std::string gta, const std::string& agora) {
    GtaGuardada g;
    g.gta = std::move(gta);
    g.fazenda = value_text(payload, "fazenda");
    g.prop_origem = value_text(payload, "prop_origem");
    g.municipio = value_text(payload, "municipio");
    g.prop_destino = value_text(payload, "prop_destino");
    g.especie = value_text(payload, "especie");
    g.source_url = value_text(payload, "source_url");
    g.importado_em = value_text(payload, "importado_em");
    // A payload that carries its import time keeps it, so saving a looked-up record again does not
    // make it look newly imported. updated_at takes the current time on each save, and on a first
    // import without a time both are equal.
    if (g.importado_em.empty()) g.importado_em = agora;
    g.updated_at = agora;
    return g;
}

void upsert(const fs::path& path, const std::string& key, const GtaGuardada& g) {
    std::error_code ec;
    // SQLite can create the database file but not a missing folder, so the folder has to exist
    // before the open.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error("Falha ao criar pasta " + path.parent_path().string() + ": " + ec.message());
    auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWriteCreate);
    // Must come before the INSERT is prepared: SQLite resolves table names while preparing, and a
    // new file has no table yet.
    _ensure_gta_guardadas_table(db);
    {
    // gta_norm decides whether this inserts or replaces: "12-345" and "12345" share one row, and
    // the later save wins. The other columns are all overwritten, the displayed number too, and
    // blank payload fields overwrite stored text.
    auto st = db.prepare(
        "INSERT INTO gta_guardadas (gta, gta_norm, fazenda, prop_origem, municipio, prop_destino, especie, "
        "source_url, importado_em, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(gta_norm) DO UPDATE SET gta = excluded.gta, fazenda = excluded.fazenda, "
        "prop_origem = excluded.prop_origem, municipio = excluded.municipio, "
        "prop_destino = excluded.prop_destino, especie = excluded.especie, source_url = excluded.source_url, "
        "importado_em = excluded.importado_em, updated_at = excluded.updated_at");
    st.bind(1, g.gta).bind(2, key).bind(3, g.fazenda).bind(4, g.prop_origem).bind(5, g.municipio);
    st.bind(6, g.prop_destino).bind(7, g.especie).bind(8, g.source_url).bind(9, g.importado_em);
    st.bind(10, g.updated_at);
    st.run();  // one statement in autocommit: the row is written whole or not at all
    }
    // The inner block has already ended the statement; SQLite keeps a connection alive while one
    // of its statements is not finalized.
    db.close();
}

// ---------------------------------------------------------------- the usage index

struct SnapshotRow {
    std::string dia;  // "%Y-%m-%d"
    std::string especie;
    // The raw JSON text of the snapshot, parsed one row at a time by build_index and released
    // right after.
    std::string dados_json;
};

// dia_iso(data_lote): the day of a snapshot as "%Y-%m-%d", or NULL. The window
// test runs on it inside SQL, so rows outside the window never have their JSON
// read, and a day written "%d/%m/%Y" is still compared as the date it is.
void sql_dia_iso(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text is asked for before its byte count, because the conversion to text can change the
    // length that sqlite3_value_bytes reports.
    const unsigned char* raw = sqlite3_value_text(argv[0]);
    if (!raw) {
        sqlite3_result_null(ctx);
        return;
    }
    // SQLite calls this function from C code, which an exception must not cross. A failure ends as
    // NULL, like a date that cannot be read.
    try {
        std::string_view s(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
        if (auto iso = _dia_iso(s)) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, needed because iso is destroyed on
            // return.
            sqlite3_result_text(ctx, iso->c_str(), static_cast<int>(iso->size()), SQLITE_TRANSIENT);
            return;
        }
    } catch (...) {
    }
    // NULL BETWEEN two days is not true, so a row without a readable day drops out of the window.
    sqlite3_result_null(ctx);
}

// Reads the snapshots whose day lies from first to last, both included. A missing file or table is
// an empty history, not an error; real read errors are thrown, and build_index turns them into
// read_ok = false.
std::vector<SnapshotRow> read_window(const fs::path& db_path, const std::string& first, const std::string& last,
                                     UsageIndexStats* stats) {
    std::vector<SnapshotRow> rows;
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return rows;
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
    if (!db.table_exists("historico_lotes")) return rows;
    // A function belongs to the connection it is registered on, so this is repeated for each open
    // and has to come before the query that uses dia_iso is prepared.
    int rc = sqlite3_create_function_v2(db.handle(), "dia_iso", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        sql_dia_iso, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw sqlite_db::Error("Falha ao registrar dia_iso", rc);
    // The window query hides the rows outside it, so the total needs a query of its own, run just
    // when a caller wants the figures.
    if (stats) {
        auto count = db.prepare("SELECT COUNT(*) FROM historico_lotes");
        if (count.step()) stats->snapshots_total = static_cast<std::size_t>(count.column_int(0));
    }
    {
        // Both ends count: with dias 30 on 2025-05-31 the window runs from 2025-05-01 to
        // 2025-05-31, 31 days in all.
        auto st = db.prepare(
            "SELECT dia_iso(data_lote), especie, dados_json FROM historico_lotes "
            "WHERE dia_iso(data_lote) BETWEEN ?1 AND ?2");
        st.bind(1, first).bind(2, last);
        while (st.step()) rows.push_back({st.column_text(0), text::trim(st.column_view(1)), st.column_text(2)});
    }
    db.close();  // the scan below holds no lock of the file
    return rows;
}

}  // namespace

// ---------------------------------------------------------------- keys, days, paths

std::string _normalize_gta_guardada_key(std::string_view value) {
    // An exception gives the empty key, which callers already treat as "no GTA", so nothing is
    // stored or looked up under a half-made key.
    try {
        return letters_and_digits(text::upper(text::trim(value)));
    } catch (...) {
        return "";
    }
}

std::string _normalize_gta_check_key(std::string_view value) {
    try {
        std::string s = text::upper(text::trim(value));
        // A number that came through a decimal cell reads "12345.0". The ending is cut before
        // punctuation is dropped, or the key would be "123450". The key of stored GTAs does not do
        // this cut, so the two kinds of key are not interchangeable.
        if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
        return letters_and_digits(s);
    } catch (...) {
        return "";
    }
}

// The order of the two attempts does not matter: one form needs dashes at fixed places, the other
// digits and slashes alone. Blank text fits neither and gives no day.
std::optional<std::string> _dia_iso(std::string_view value) {
    std::string s = text::trim(value);
    if (auto iso = parse_ymd(s)) return iso;
    return parse_dmy(s);
}

// Turns the exception of an unresolved company into an empty optional, which a save reports as
// SEM_EMPRESA and a lookup treats as not found.
std::optional<fs::path> _get_gta_db(const config::CompanyArg& company_id) {
    try {
        return config::get_company_gta_db_path(company_id);
    } catch (const std::exception& e) {
        log()->debug("Banco de GTAs sem empresa: {}", e.what());
        return std::nullopt;
    }
}

// Here the empty path stands for "no company"; the reuse check and build_index both test for it
// before they read anything.
fs::path _get_historico_db_path(const config::CompanyArg& company_id) {
    try {
        return config::get_company_db_path(company_id);
    } catch (const std::exception& e) {
        log()->debug("Banco histórico sem empresa: {}", e.what());
        return {};
    }
}

void _ensure_gta_guardadas_table(sqlite_db::Database& db) {
    // Can run on each save, since an existing table is left alone. The primary key on gta_norm is
    // what the ON CONFLICT clause of the upsert needs.
    db.exec(
        "CREATE TABLE IF NOT EXISTS gta_guardadas ("
        "gta TEXT NOT NULL, "
        "gta_norm TEXT PRIMARY KEY, "
        "fazenda TEXT DEFAULT '', "
        "prop_origem TEXT DEFAULT '', "
        "municipio TEXT DEFAULT '', "
        "prop_destino TEXT DEFAULT '', "
        "especie TEXT DEFAULT '', "
        "source_url TEXT DEFAULT '', "
        "importado_em TEXT DEFAULT '', "
        "updated_at TEXT DEFAULT '')");
    // Lookups go by gta_norm, so this index affects speed and not results; a failure to create it
    // must not stop a save.
    try {
        db.exec("CREATE INDEX IF NOT EXISTS idx_gta_guardadas_gta ON gta_guardadas (gta)");
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// ---------------------------------------------------------------- JSON forms

Json GtaGuardada::to_json() const {
    // These names are the ones row_from_payload reads, so an answer can be sent back as a payload.
    // The normalized key is left out because it is derived again from gta on each save.
    return Json{{"gta", gta},
                {"fazenda", fazenda},
                {"prop_origem", prop_origem},
                {"municipio", municipio},
                {"prop_destino", prop_destino},
                {"especie", especie},
                {"source_url", source_url},
                {"importado_em", importado_em},
                {"updated_at", updated_at}};
}

Json UsoGta::to_json() const {
    return Json{{"dia", dia},           {"data", data},         {"especie", especie},
                {"fazenda", fazenda},   {"prop_origem", prop_origem}, {"prop_destino", prop_destino},
                {"municipio", municipio}, {"curral", curral},   {"ferro", ferro},
                {"total", total},       {"hora", hora}};
}

Json VerificacaoGta::to_json() const {
    // Starting from an array keeps "usos" a list when there are no uses; a default Json would be
    // written as null.
    Json list = Json::array();
    for (const auto& u : usos) list.push_back(u.to_json());
    return Json{{"gta_norm", gta_norm}, {"usos", std::move(list)}, {"total_dias", total_dias}};
}

// ---------------------------------------------------------------- stored GTAs

Json salvar_gta_guardada(const Json& payload, const config::CompanyArg& company_id) {
    try {
        std::string gta = value_text(payload, "gta");
        std::string key = _normalize_gta_guardada_key(gta);
        // Text such as "--" has no letter or digit, gives an empty key and is refused like a blank
        // number, before any file is touched.
        if (key.empty()) return Json{{"success", false}, {"error", GTA_OBRIGATORIA}};
        auto path = _get_gta_db(company_id);
        if (!path) return Json{{"success", false}, {"error", SEM_EMPRESA}};

        // The key was derived above because gta is moved into the row here and must not be read
        // afterwards.
        GtaGuardada row = row_from_payload(payload, std::move(gta), now_iso());
        upsert(*path, key, row);
        Json answer = row.to_json();
        answer["success"] = true;
        return answer;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar GTA guardada: {}", e.what());
        return Json{{"success", false}, {"error", e.what()}};
    }
}

// No value covers a blank number, an unresolved company, a missing file, table or row, and a
// failed read; the failed read is also logged as a warning.
std::optional<GtaGuardada> obter_gta_guardada(std::string_view gta, const config::CompanyArg& company_id) {
    try {
        std::string key = _normalize_gta_guardada_key(gta);
        if (key.empty()) return std::nullopt;
        auto path = _get_gta_db(company_id);
        std::error_code ec;
        if (!path || !fs::exists(*path, ec)) return std::nullopt;
        // Read-only: a reader never creates or changes the file that travels to the server.
        auto db = sqlite_db::Database::open(*path, sqlite_db::OpenMode::ReadOnly);
        if (!db.table_exists("gta_guardadas")) return std::nullopt;
        std::optional<GtaGuardada> found;
        {
            auto st = db.prepare(
                "SELECT gta, fazenda, prop_origem, municipio, prop_destino, especie, source_url, importado_em, "
                "updated_at FROM gta_guardadas WHERE gta_norm = ?1 LIMIT 1");
            st.bind(1, key);
            if (st.step()) {
                auto col = [&](int i) { return text::trim(st.column_view(i)); };
                // The positions tie the SELECT list to the field order of GtaGuardada: a column
                // added to or moved in one must follow in the other, or values land in the wrong
                // field.
                found = GtaGuardada{col(0), col(1), col(2), col(3), col(4), col(5), col(6), col(7), col(8)};
            }
        }
        db.close();
        return found;
    } catch (const std::exception& e) {
        log()->warn("Erro ao obter GTA guardada: {}", e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- the usage index

namespace {

// The index, and whether the history could be read (an index of a failed read is
// not kept in the cache, so the next check tries again).
GtaUsageIndex build_index(const fs::path& db_path, int dias, UsageIndexStats* stats, bool& read_ok) {
    GtaUsageIndex index;
    read_ok = true;
    if (db_path.empty()) return index;
    const std::string first = days_before_today_iso(dias), last = today_iso();

    std::vector<SnapshotRow> rows;
    try {
        rows = read_window(db_path, first, last, stats);
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler histórico para verificação de GTA: {}", e.what());
        read_ok = false;
        return index;
    }

    // One set for the whole build: a record standing in several snapshots of the
    // same day counts once. The GTA is part of the key, so two lots of different
    // GTAs that share corral, brand, count and hour stay two uses.
    std::unordered_set<std::string> seen;
    for (SnapshotRow& row : rows) {
        // Parsing without exceptions turns broken JSON into a discarded value, which is not an
        // array, so one bad snapshot is skipped and the rest still count.
        Json records = Json::parse(row.dados_json, nullptr, false);
        // Swapping with a temporary gives the memory back at once, where clear() may keep the
        // capacity. The raw text of a large window thus shrinks as the loop goes on.
        std::string().swap(row.dados_json);
        if (stats) ++stats->snapshots_parsed;
        if (!records.is_array()) continue;
        for (const Json& rec : records) {
            if (!rec.is_object()) continue;
            if (stats) ++stats->records_seen;
            std::string key = _normalize_gta_check_key(row_get(rec, {"G.T.A."}));
            // A second call instead of one longer key list: "GTA" is also tried when "G.T.A."
            // holds something like "-", which is not blank but normalizes to nothing.
            if (key.empty()) key = _normalize_gta_check_key(row_get(rec, {"GTA"}));
            if (key.empty()) continue;

            UsoGta uso;
            uso.dia = uso.data = row.dia;
            uso.especie = row_get(rec, {"ESPÉCIE", "ESPECIE", "ESPÉCIES", "ESPECIES"});
            // The species of the record comes first; the snapshot's fills in when the record has
            // none.
            if (uso.especie.empty()) uso.especie = row.especie;
            uso.fazenda = row_get(rec, {"NOME DA FAZENDA", "NOME_DA_FAZENDA", "FAZENDA"});
            uso.prop_origem = row_get(rec, {"PROP. (ORIGEM)", "PROP_ORIGEM", "PROPRIETÁRIO (ORIGEM)"});
            uso.prop_destino = row_get(rec, {"PROP. (DESTINO)", "PROP_DESTINO", "PROPRIETÁRIO (DESTINO)"});
            uso.municipio = row_get(rec, {"MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICÍPIO", "MUNICIPIO"});
            uso.curral = row_get(rec, {"CURRAL"});
            uso.ferro = row_get(rec, {"FERRO"});
            uso.total = row_get(rec, {"TOTAL", "QTDE", "QUANTIDADE"});
            uso.hora = row_get(rec, {"HORA"});

            std::string use_key;
            for (const std::string* part : {&key, &row.dia, &row.especie, &uso.curral, &uso.ferro}) {
                use_key += *part;
                // The separator keeps neighbouring parts apart: corral "C1" with brand "2" would
                // otherwise give the same text as corral "C" with brand "12".
                use_key += '\x1f';
            }
            use_key += row_get(rec, {"TOTAL", "QTDE"});
            use_key += '\x1f';
            use_key += uso.hora;
            // The first occurrence stays with its farm, owners and municipality. Those are not
            // part of the key, so a repeat that differs just there is still dropped.
            if (!seen.insert(std::move(use_key)).second) continue;
            index[key].push_back(std::move(uso));
        }
    }
    return index;
}

}  // namespace

// Builds without the cache and can fill the statistics. A history that cannot be read gives an
// empty index here, with the reason in the log.
GtaUsageIndex _build_gta_usage_index(const fs::path& db_path, int dias, UsageIndexStats* stats) {
    bool read_ok = true;
    return build_index(db_path, dias, stats, read_ok);
}

namespace {

// An index is reused when all of these fields match. Values that cannot be read from the file stay
// 0.
struct CacheKey {
    std::string path;
    long long mtime = 0;
    long long size = 0;
    std::uint32_t change_counter = 0;
    int dias = 0;
    // The window ends today, so an index built yesterday must stop matching after midnight even if
    // the file has not changed.
    std::string today;
    bool operator==(const CacheKey&) const = default;
};

// The mutex guards entries. The indexes are const and shared, so a reader can go on using one
// without the lock, even after the cache has been cleared.
struct UsageCache {
    std::mutex mutex;
    std::vector<std::pair<CacheKey, std::shared_ptr<const GtaUsageIndex>>> entries;
};

UsageCache& usage_cache() {
    static UsageCache cache;
    return cache;
}

CacheKey cache_key(const fs::path& db_path, int dias) {
    CacheKey key;
    key.path = db_path.string();
    std::error_code ec;
    auto mtime = fs::last_write_time(db_path, ec);
    if (!ec) key.mtime = static_cast<long long>(mtime.time_since_epoch().count());
    // The size too: a snapshot written within the clock step of the file system
    // still changes it.
    auto size = fs::file_size(db_path, ec);
    if (!ec) key.size = static_cast<long long>(size);
    // SQLite counts every committed change in the file header (bytes 24-27, big
    // endian, rollback journal): two snapshots within one tick of the file
    // system's clock still give two keys.
    std::ifstream in(db_path, std::ios::binary);
    unsigned char header[28];
    // The bytes are used after a full read of 28; a missing or shorter file leaves the counter at
    // 0. Bytes 0, 0, 1, 2 give 258.
    if (in.read(reinterpret_cast<char*>(header), sizeof header))
        key.change_counter = (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
                             (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
    key.dias = dias;
    key.today = today_iso();
    return key;
}

}  // namespace

std::shared_ptr<const GtaUsageIndex> _get_gta_usage_cache(const fs::path& db_path, int dias) {
    // The key is taken before the history is read. A write that lands in between leaves newer data
    // under the old key, and the next check then builds again; the other order could keep old data
    // under the new key.
    CacheKey key = cache_key(db_path, dias);
    UsageCache& cache = usage_cache();
    {
        std::lock_guard lock(cache.mutex);
        for (const auto& [k, index] : cache.entries)
            if (k == key) return index;
    }
    // Built outside the lock: two threads that miss together build the same index.
    bool read_ok = true;
    auto built = std::make_shared<const GtaUsageIndex>(build_index(db_path, dias, nullptr, read_ok));
    if (!read_ok) return built;
    std::lock_guard lock(cache.mutex);
    // A second look, since another thread may have stored the same index during the build. The
    // first one stored is handed to both, and no key is entered twice.
    for (const auto& [k, index] : cache.entries)
        if (k == key) return index;
    // A full cache is emptied as a whole. Indexes still in use live on through their shared
    // pointers.
    if (cache.entries.size() >= _GTA_CHECK_CACHE_SIZE) cache.entries.clear();
    cache.entries.emplace_back(std::move(key), built);
    return built;
}

std::size_t _gta_check_cache_count() {
    UsageCache& cache = usage_cache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

// A build already under way is not stopped and may add its index after the clear.
void _clear_gta_check_cache() {
    UsageCache& cache = usage_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

// ---------------------------------------------------------------- the reuse check

VerificacaoGta verificar_gta_usado_outro_dia(std::string_view gta, const std::optional<std::string>& data_referencia,
                                             int dias, const config::CompanyArg& company_id) {
    VerificacaoGta result;
    try {
        result.gta_norm = _normalize_gta_check_key(gta);
        if (result.gta_norm.empty()) return result;

        std::optional<std::string> dia_referencia;
        std::string ref = text::trim(data_referencia.value_or(""));
        // A blank reference means today. Text that is not a valid day/month/year leaves the day
        // empty, and then no use is filtered out below.
        dia_referencia = ref.empty() ? std::optional<std::string>(today_iso()) : parse_dmy(ref);

        fs::path db_path = _get_historico_db_path(company_id);
        if (db_path.empty()) return result;
        auto index = _get_gta_usage_cache(db_path, dias);
        auto it = index->find(result.gta_norm);
        if (it == index->end()) return result;

        for (const UsoGta& uso : it->second)
            if (!dia_referencia || uso.dia != *dia_referencia) result.usos.push_back(uso);
        // Newest day first; the stable sort keeps the uses of one day in the order the index had
        // them.
        std::stable_sort(result.usos.begin(), result.usos.end(),
                         [](const UsoGta& a, const UsoGta& b) { return a.dia > b.dia; });
        // The views point into the strings of result.usos, so the list must be sorted before this
        // and stay unchanged while the set lives. Two uses on 10 May and one on 12 May give
        // total_dias 2.
        std::set<std::string_view> days;
        for (const UsoGta& uso : result.usos) days.insert(uso.dia);
        result.total_dias = static_cast<int>(days.size());
    } catch (const std::exception& e) {
        log()->warn("Erro na verificação de GTA: {}", e.what());
        // Drops a partly filled list, so a failure leaves no uses and a count of 0 beside the key
        // already worked out.
        result.usos.clear();
        result.total_dias = 0;
    }
    return result;
}

}  // namespace db_gta
