/*
 * Stores GTA records in a company's SQLite file and checks whether a GTA number already appears in
 * the lot history on another day. Saving and fetching use the gta_guardadas table, keyed by the
 * number reduced to letters and digits. The check reads the historico_lotes snapshots of a window
 * of days, parses their JSON in place and indexes the uses by normalised number. That index sits
 * in a process-wide cache guarded by a mutex, whose key follows the state of the file and the
 * current day. Saving, fetching and checking turn standard exceptions into a logged warning and an
 * unsuccessful or empty answer.
 */
#include "store/gta/db_gta.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <unordered_set>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "store/sqlite_db.hpp"

namespace db_gta {

namespace {

namespace chr = std::chrono;

auto log() { return logging_config::get_logger("db_gta"); }

const char* const GTA_OBRIGATORIA = "Numero da GTA obrigatorio.";
const char* const SEM_EMPRESA = "Empresa não identificada.";

std::tm local_now() { return time_utils::local_tm(); }

using time_utils::format_tm;

// ISO 8601 local date and time to the second, without zone.
std::string now_iso() { return format_tm(local_now(), "%Y-%m-%dT%H:%M:%S"); }

chr::year_month_day today_local() {
    std::tm tm = local_now();
    // std::tm counts years from 1900 and months from 0, so May 2025 arrives as 125 and 4 and needs
    // both offsets.
    return chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                               chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Zero padding makes text order equal date order for four-digit years. The SQL window test and the
// newest-first sort compare these strings directly and depend on that.
std::string ymd_text(const chr::year_month_day& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

std::string today_iso() { return ymd_text(today_local()); }

std::string days_before_today_iso(int dias) {
    // The subtraction runs on a day count, so it crosses month and year ends correctly: 10 days
    // before 2025-03-05 is 2025-02-23.
    return ymd_text(chr::year_month_day{chr::sys_days{today_local()} - chr::days{dias}});
}

// Empty text fails too. Together with the length limits in the two date parsers, this keeps
// std::stoi from throwing on missing digits or overflow.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> valid_ymd(int y, unsigned m, unsigned d) {
    chr::year_month_day date{chr::year{y}, chr::month{m}, chr::day{d}};
    // Rejects dates that have the right shape but do not exist, such as 31/02/2025, instead of
    // rolling them into the next month.
    if (!date.ok()) return std::nullopt;
    return ymd_text(date);
}

// "%d/%m/%Y" with day and month of one or two digits and a four-digit year.
std::optional<std::string> parse_dmy(std::string_view s) {
    auto a = s.find('/');
    // When there is no first slash, b becomes npos as well, so the single test below covers both
    // zero slashes and one slash.
    auto b = a == std::string_view::npos ? a : s.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view d = s.substr(0, a), m = s.substr(a + 1, b - a - 1), y = s.substr(b + 1);
    // A third slash ends up inside y and fails the digit test, so "1/2/2025/3" is refused.
    if (!all_digits(d) || !all_digits(m) || !all_digits(y) || d.size() > 2 || m.size() > 2 || y.size() != 4)
        return std::nullopt;
    return valid_ymd(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                     static_cast<unsigned>(std::stoi(std::string(d))));
}

// "%Y-%m-%d", alone or followed by a time ("2025-05-10T08:00:00").
std::optional<std::string> parse_ymd(std::string_view s) {
    // The length test must come first, because it makes the fixed positions 4 and 7 valid to
    // index.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    // What follows the separator is not examined; the day is taken from the first ten characters
    // alone.
    if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
    std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    return valid_ymd(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                     static_cast<unsigned>(std::stoi(std::string(d))));
}

// Filters by code point, not by byte, so an accented letter is kept or dropped whole and the
// result stays valid UTF-8.
std::string letters_and_digits(std::string_view upper_text) {
    std::u32string kept;
    for (char32_t cp : text::to_u32(upper_text))
        if (text::is_letter_or_digit(cp)) kept.push_back(cp);
    return text::from_u32(kept);
}

// The text a payload or record value stands for; null and absent are the empty text.
std::string value_text(const Json& obj, std::string_view key) {
    // A payload that is not an object reads as if its fields were empty, so saving one ends in the
    // missing-number answer instead of an exception.
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    return text::trim(database::cell_text(*it));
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
    if (g.importado_em.empty()) g.importado_em = agora;
    g.updated_at = agora;
    return g;
}

// Inserts the row, or replaces the one with the same key. The conflict branch overwrites the
// non-key columns, so a field absent from the new payload blanks the stored value. Failures are
// thrown, and salvar_gta_guardada turns them into an error answer.
void upsert(const fs::path& path, const std::string& key, const GtaGuardada& g) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // An existing folder sets no error code, so this throws only when the folder could not be
    // made.
    if (ec) throw std::runtime_error("Falha ao criar pasta " + path.parent_path().string() + ": " + ec.message());
    auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWriteCreate);
    _ensure_gta_guardadas_table(db);
    {
    // The inner block destroys the statement before db.close(), since SQLite does not fully close
    // a connection that still has open statements.
    auto st = db.prepare(
        "INSERT INTO gta_guardadas (gta, gta_norm, fazenda, prop_origem, municipio, prop_destino, especie, "
        "source_url, importado_em, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(gta_norm) DO UPDATE SET gta = excluded.gta, fazenda = excluded.fazenda, "
        "prop_origem = excluded.prop_origem, municipio = excluded.municipio, "
        "prop_destino = excluded.prop_destino, especie = excluded.especie, source_url = excluded.source_url, "
        "importado_em = excluded.importado_em, updated_at = excluded.updated_at");
    // The key is bound on its own because GtaGuardada does not carry gta_norm. Later lookups must
    // build it with the same normaliser to find the row.
    st.bind(1, g.gta).bind(2, key).bind(3, g.fazenda).bind(4, g.prop_origem).bind(5, g.municipio);
    st.bind(6, g.prop_destino).bind(7, g.especie).bind(8, g.source_url).bind(9, g.importado_em);
    st.bind(10, g.updated_at);
    st.run();  // one statement in autocommit: the row is written whole or not at all
    }
    db.close();
}

// ---------------------------------------------------------------- the usage index

struct SnapshotRow {
    std::string dia;  // "%Y-%m-%d"
    std::string especie;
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
    // The text is fetched before its byte count because sqlite3_value_text may convert the value
    // to UTF-8, and the length must be that of the converted text.
    const unsigned char* raw = sqlite3_value_text(argv[0]);
    if (!raw) {
        sqlite3_result_null(ctx);
        return;
    }
    // A C++ exception must not unwind through SQLite's C frames, so whatever is thrown here ends
    // as a NULL result.
    try {
        std::string_view s(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
        if (auto iso = _dia_iso(s)) {
            // SQLITE_TRANSIENT makes SQLite copy the text at once; iso is destroyed when this
            // function returns.
            sqlite3_result_text(ctx, iso->c_str(), static_cast<int>(iso->size()), SQLITE_TRANSIENT);
            return;
        }
    } catch (...) {
    }
    sqlite3_result_null(ctx);
}

// Returns the snapshots dated from first to last, both days included. A missing file or table
// gives an empty list and counts as a successful read, while an SQLite failure throws. That
// difference decides whether the caller may cache the result.
std::vector<SnapshotRow> read_window(const fs::path& db_path, const std::string& first, const std::string& last,
                                     UsageIndexStats* stats) {
    std::vector<SnapshotRow> rows;
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return rows;
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
    if (!db.table_exists("historico_lotes")) return rows;
    // The function is registered on this connection alone, so it has to be in place before the
    // window query is prepared.
    int rc = sqlite3_create_function_v2(db.handle(), "dia_iso", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        sql_dia_iso, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw sqlite_db::Error("Falha ao registrar dia_iso", rc);
    // The total covers the whole table, not just the window, which lets a caller compare it with
    // the number of snapshots actually parsed.
    if (stats) {
        auto count = db.prepare("SELECT COUNT(*) FROM historico_lotes");
        if (count.step()) stats->snapshots_total = static_cast<std::size_t>(count.column_int(0));
    }
    {
        // A day that cannot be read becomes NULL, and NULL BETWEEN is not true, so those rows drop
        // out. No order is requested; the check sorts its uses later.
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
    try {
        return letters_and_digits(text::upper(text::trim(value)));
    } catch (...) {
        return "";
    }
}

// The key for the reuse check differs from the stored key in one step: a final ".0", as left by a
// number held as a decimal, is cut first. "123.0" gives "123" here but "1230" with the other
// normaliser, so the two keys are not interchangeable.
std::string _normalize_gta_check_key(std::string_view value) {
    try {
        std::string s = text::upper(text::trim(value));
        // Must run before the punctuation is removed; afterwards the ".0" could not be told from a
        // real final zero.
        if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
        return letters_and_digits(s);
    } catch (...) {
        return "";
    }
}

std::optional<std::string> _dia_iso(std::string_view value) {
    std::string s = text::trim(value);
    // The two forms cannot be confused, since one needs dashes at fixed places and the other needs
    // slashes. "5/3/2025" comes out as "2025-03-05".
    if (auto iso = parse_ymd(s)) return iso;
    return parse_dmy(s);
}

std::optional<fs::path> _get_gta_db(const config::CompanyArg& company_id) {
    try {
        return config::get_company_gta_db_path(company_id);
    } catch (const std::exception& e) {
        log()->debug("Banco de GTAs sem empresa: {}", e.what());
        return std::nullopt;
    }
}

// An empty path stands for an unresolved company. Both the reuse check and the index build test
// for it and treat it as having no history.
fs::path _get_historico_db_path(const config::CompanyArg& company_id) {
    try {
        return config::get_company_db_path(company_id);
    } catch (const std::exception& e) {
        log()->debug("Banco histórico sem empresa: {}", e.what());
        return {};
    }
}

void _ensure_gta_guardadas_table(sqlite_db::Database& db) {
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
    // This index only helps searches by the written number. Lookups here go by gta_norm, so
    // failing to create it does not stop the save.
    try {
        db.exec("CREATE INDEX IF NOT EXISTS idx_gta_guardadas_gta ON gta_guardadas (gta)");
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

// ---------------------------------------------------------------- JSON forms

Json GtaGuardada::to_json() const {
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
    Json list = Json::array();
    for (const auto& u : usos) list.push_back(u.to_json());
    return Json{{"gta_norm", gta_norm}, {"usos", std::move(list)}, {"total_dias", total_dias}};
}

// ---------------------------------------------------------------- stored GTAs

Json salvar_gta_guardada(const Json& payload, const config::CompanyArg& company_id) {
    try {
        std::string gta = value_text(payload, "gta");
        // The key is derived while gta still holds its text, because the string is moved into the
        // row below.
        std::string key = _normalize_gta_guardada_key(gta);
        if (key.empty()) return Json{{"success", false}, {"error", GTA_OBRIGATORIA}};
        auto path = _get_gta_db(company_id);
        if (!path) return Json{{"success", false}, {"error", SEM_EMPRESA}};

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

// An absent number, company, file, table or row gives nullopt, and so does a failed read, which is
// also logged.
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
                // Filled by position: the order of the SELECT columns must stay the same as the
                // field order of GtaGuardada.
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

// The record fields a use entry needs, each the trimmed text of its value ("" for
// absent, null or blank). Names of one field stand together, in the order they
// are tried.
constexpr std::string_view kCampos[] = {
    "G.T.A.", "GTA",
    "ESPÉCIE", "ESPECIE", "ESPÉCIES", "ESPECIES",
    "NOME DA FAZENDA", "NOME_DA_FAZENDA", "FAZENDA",
    "PROP. (ORIGEM)", "PROP_ORIGEM", "PROPRIETÁRIO (ORIGEM)",
    "PROP. (DESTINO)", "PROP_DESTINO", "PROPRIETÁRIO (DESTINO)",
    "MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICÍPIO", "MUNICIPIO",
    "CURRAL", "FERRO",
    "TOTAL", "QTDE", "QUANTIDADE",
    "HORA",
};
// Each constant is the index of the first name in its group in kCampos, and a group ends where the
// next begins: the species names are [C_ESPECIE, C_FAZENDA), that is 2 to 5. C_QUANTIDADE is the
// exception, pointing at the third name of the total group.
enum : int {
    C_GTA_PONTOS = 0, C_GTA = 1, C_ESPECIE = 2, C_FAZENDA = 6, C_PROP_ORIGEM = 9, C_PROP_DESTINO = 12,
    C_MUNICIPIO = 15, C_CURRAL = 19, C_FERRO = 20, C_TOTAL = 21, C_QUANTIDADE = 23, C_HORA = 24, C_COUNT = 25,
};
// Catches a name added without raising C_COUNT, but not a wrong group start. After inserting or
// moving a name, check the constants that follow it too.
static_assert(std::size(kCampos) == C_COUNT);
using Campos = std::array<std::string, C_COUNT>;

int campo_index(std::string_view name) {
    // Built once, on first use, with initialisation that C++ makes thread-safe. The views used as
    // keys point at string literals, so they stay valid for the life of the program.
    static const std::unordered_map<std::string_view, int> index = [] {
        std::unordered_map<std::string_view, int> m;
        for (int i = 0; i < C_COUNT; ++i) m.emplace(kCampos[i], i);
        return m;
    }();
    auto it = index.find(name);
    // Names match exactly, including case and accents; an unknown name gives -1 and its value is
    // skipped.
    return it == index.end() ? -1 : it->second;
}

// The first non-empty field among the names [from, to).
const std::string& first_of(const Campos& rec, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!rec[i].empty()) return rec[i];
    // With the whole group empty, this returns a reference to an empty field, so callers get ""
    // without a special case. The reference belongs to the record and is valid only until the
    // reader reads again.
    return rec[from];
}

// Reads the records of one snapshot's JSON in one pass, keeping only the fields
// above: a month of snapshots is scanned without building a document of each.
// The text must be strict JSON whose top is a list; elements of the list that
// are not objects are passed over, as are values nested inside a record. A text
// that is not such a list fails the whole snapshot.
class SnapshotReader {
public:
    // The records of the last read (their storage is reused from read to read).
    std::span<Campos> records() { return {records_.data(), count_}; }

    bool read(std::string_view text) {
        count_ = 0;
        p_ = text.data();
        end_ = p_ + text.size();
        try {
            skip_ws();
            if (!eat('[')) return false;
            skip_ws();
            if (!eat(']')) {
                do {
                    skip_ws();
                    if (peek() == '{') {
                        if (!read_record()) return false;
                    } else if (!skip_value(1)) {
                        return false;
                    }
                    skip_ws();
                } while (eat(','));
                if (!eat(']')) return false;
            }
            skip_ws();
            // Text left after the closing bracket makes the read fail.
            return p_ == end_;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    static constexpr int MAX_DEPTH = 256;

    // The end of the text reads as '\0', which matches no JSON token, so truncated input falls
    // through to a failed read without a bounds check at the call sites.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool literal(std::string_view word) {
        // The remaining length is tested before the view is made, so the comparison cannot run
        // past the end. What follows the word is left to the caller: "truex" fails when a comma or
        // a closing bracket is expected.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The text without the blanks that text::trim removes, without a copy.
    static std::string_view trimmed(std::string_view v) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!v.empty() && blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && blank(v.back())) v.remove_suffix(1);
        return v;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool read_hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(*p_++);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    // Writes one to four bytes, with the size prefix in the first and six bits in each following
    // byte. For 0xC7 (Ç), 0xC7 >> 6 is 3 and the low six bits are 7, giving the bytes C3 87.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // A string at the cursor (its opening quote included). Without escapes the
    // answer points into the text; with them it is decoded into `scratch_`.
    bool read_string(std::string_view& out) {
        if (!eat('"')) return false;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
            // JSON forbids raw control characters inside strings; they have to be written as
            // escapes.
            if (static_cast<unsigned char>(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ >= end_) return false;
        if (*p_ == '"') {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        // The first backslash ends the copy-free path. What was already passed over is copied, and
        // decoding goes on from the backslash itself.
        scratch_.assign(start, p_);
        while (p_ < end_) {
            char c = *p_++;
            if (c == '"') {
                out = scratch_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                scratch_.push_back(c);
                continue;
            }
            if (p_ >= end_) return false;
            switch (char e = *p_++) {
                case '"': scratch_.push_back('"'); break;
                case '\\': scratch_.push_back('\\'); break;
                case '/': scratch_.push_back('/'); break;
                case 'b': scratch_.push_back('\b'); break;
                case 'f': scratch_.push_back('\f'); break;
                case 'n': scratch_.push_back('\n'); break;
                case 'r': scratch_.push_back('\r'); break;
                case 't': scratch_.push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair
                        unsigned low = 0;
                        // A high surrogate is valid only when a low one follows directly.
                        if (!literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Each half carries ten bits above 0x10000. For D83D DE00 the sum is
                        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(scratch_, cp);
                    break;
                }
                default: (void)e; return false;
            }
        }
        return false;
    }

    // A number at the cursor, as its text ("12", "12.0", "1e3").
    bool read_number(std::string_view& out, bool& is_float) {
        const char* start = p_;
        is_float = false;
        eat('-');
        // A leading zero stands alone: for "012" the number ends after the 0, and the caller then
        // fails on the leftover "12".
        if (eat('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        // Requires at least one digit, so "1." and "1e" are refused.
        auto digits = [&] {
            const char* d = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ > d;
        };
        if (eat('.')) {
            is_float = true;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++p_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    // Any value, checked and passed over.
    bool skip_value(int depth) {
        // The function calls itself for nested values, so the limit keeps deeply nested text from
        // exhausting the stack.
        if (depth > MAX_DEPTH) return false;
        skip_ws();
        std::string_view ignored;
        bool is_float = false;
        switch (peek()) {
            case '"': return read_string(ignored);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '[':
            case '{': {
                // Consumes the bracket and remembers its kind, letting one loop serve both lists
                // and objects. Objects differ only in the name and colon read before the value.
                const bool object = *p_++ == '{';
                const char close = object ? '}' : ']';
                skip_ws();
                // Empty containers end here. Inside the loop a comma must be followed by a value,
                // so a trailing comma fails.
                if (eat(close)) return true;
                do {
                    skip_ws();
                    if (object) {
                        if (!read_string(ignored)) return false;
                        skip_ws();
                        if (!eat(':')) return false;
                    }
                    if (!skip_value(depth + 1)) return false;
                    skip_ws();
                } while (eat(','));
                return eat(close);
            }
            default: return read_number(ignored, is_float);
        }
    }

    // The text a scalar value stands for in a record ("" for null), or false when
    // the value is not a scalar (it is then passed over).
    bool read_scalar(std::string& out, bool& ok) {
        std::string_view v;
        bool is_float = false;
        ok = true;
        switch (peek()) {
            case '"':
                ok = read_string(v);
                // Blanks are cut after decoding, so those written as escapes, such as \n, are
                // removed as well.
                out.assign(trimmed(v));
                return true;
            case 't': ok = literal("true"); out = "True"; return true;
            case 'f': ok = literal("false"); out = "False"; return true;
            case 'n': ok = literal("null"); out.clear(); return true;
            case '[':
            case '{': return false;
            default:
                ok = read_number(v, is_float);
                // Whole numbers keep their written digits below, so a long number loses no
                // precision. Only numbers with a fraction or an exponent pass through a double.
                if (ok && is_float) {
                    // As every other reader of the store writes a decimal number.
                    double d = 0;
                    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                    // A decimal outside the range of a double, such as 1e999, fails the snapshot
                    // instead of yielding an infinite value.
                    if (ec != std::errc() || ptr != v.data() + v.size()) {
                        ok = false;
                        return true;
                    }
                    out = database::cell_text(Json(d));
                } else {
                    out.assign(v);
                }
                return true;
        }
    }

    bool read_record() {
        eat('{');
        // Entries are created only when a snapshot has more records than the earlier ones. Reused
        // entries must have their fields cleared, or values from a previous snapshot would show
        // through where a name is absent.
        if (count_ == records_.size()) records_.emplace_back();
        Campos& rec = records_[count_++];
        for (std::string& field : rec) field.clear();
        skip_ws();
        if (eat('}')) return true;
        do {
            skip_ws();
            std::string_view name;
            if (!read_string(name)) return false;
            // The name is resolved to a slot before the value is read, because the value may
            // overwrite the scratch buffer that name points into.
            const int slot = campo_index(name);
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (slot < 0) {
                if (!skip_value(2)) return false;
            } else {
                bool ok = true;
                // A repeated name: the last value counts.
                if (read_scalar(rec[static_cast<std::size_t>(slot)], ok)) {
                    if (!ok) return false;
                } else {
                    if (!skip_value(2)) return false;
                    // A nested value counts as empty, and clearing also drops the text that an
                    // earlier field of the same name may have left.
                    rec[static_cast<std::size_t>(slot)].clear();
                }
            }
            skip_ws();
        } while (eat(','));
        return eat('}');
    }

    std::vector<Campos> records_;
    std::size_t count_ = 0;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::string scratch_;
};

// The index, and whether the history could be read (an index of a failed read is
// not kept in the cache, so the next check tries again).
GtaUsageIndex build_index(const fs::path& db_path, int dias, UsageIndexStats* stats, bool& read_ok) {
    GtaUsageIndex index;
    read_ok = true;
    // Without a path there is nothing to read: the index is empty and read_ok stays true.
    if (db_path.empty()) return index;
    // Both ends are included in the query, so dias = 30 covers today and the 30 days before it.
    // Snapshots dated in the future stay out.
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
    SnapshotReader reader;
    for (SnapshotRow& row : rows) {
        bool parsed = reader.read(row.dados_json);
        // Swapping with a temporary frees the JSON at once, where clear() would keep the memory
        // until the loop ends. The records hold their own copies, so they do not depend on this
        // text.
        std::string().swap(row.dados_json);
        if (stats) {
            // Counted before the result is tested, so snapshots that failed to parse are included.
            ++stats->snapshots_parsed;
            stats->records_seen += reader.records().size();
        }
        if (!parsed) continue;  // a snapshot that cannot be read counts nothing
        for (Campos& rec : reader.records()) {
            std::string key = _normalize_gta_check_key(rec[C_GTA_PONTOS]);
            // The fallback depends on the normalised key, not on the raw text: a "G.T.A." of "-"
            // normalises to nothing, and "GTA" is then tried.
            if (key.empty()) key = _normalize_gta_check_key(rec[C_GTA]);
            if (key.empty()) continue;

            UsoGta uso;
            uso.dia = uso.data = row.dia;
            uso.especie = first_of(rec, C_ESPECIE, C_FAZENDA);
            // A record that names no species takes the one stored with its snapshot.
            if (uso.especie.empty()) uso.especie = row.especie;
            uso.fazenda = first_of(rec, C_FAZENDA, C_PROP_ORIGEM);
            uso.prop_origem = first_of(rec, C_PROP_ORIGEM, C_PROP_DESTINO);
            uso.prop_destino = first_of(rec, C_PROP_DESTINO, C_MUNICIPIO);
            uso.municipio = first_of(rec, C_MUNICIPIO, C_CURRAL);
            uso.curral = rec[C_CURRAL];
            uso.ferro = rec[C_FERRO];
            uso.total = first_of(rec, C_TOTAL, C_HORA);
            uso.hora = rec[C_HORA];

            // The separator keeps neighbouring parts apart; without it, corral "1" with brand "23"
            // would match corral "12" with brand "3". The species is the snapshot's, so the same
            // record under two species counts twice. Records that differ only in hour, say 08:00
            // and 09:30, are two uses.
            std::string use_key;
            for (const std::string* part : {&key, &row.dia, &row.especie, &uso.curral, &uso.ferro}) {
                use_key += *part;
                use_key += '\x1f';
            }
            use_key += first_of(rec, C_TOTAL, C_QUANTIDADE);  // "TOTAL", else "QTDE"
            use_key += '\x1f';
            use_key += uso.hora;
            if (!seen.insert(std::move(use_key)).second) continue;
            index[key].push_back(std::move(uso));
        }
    }
    return index;
}

}  // namespace

GtaUsageIndex _build_gta_usage_index(const fs::path& db_path, int dias, UsageIndexStats* stats) {
    bool read_ok = true;
    // Drops the read status: here a failed read and an empty history both give an empty index.
    return build_index(db_path, dias, stats, read_ok);
}

namespace {

// Two lookups share an index only when every field matches. The file fields change as the history
// is written; today is included because the window moves at midnight even if the file does not.
struct CacheKey {
    std::string path;
    long long mtime = 0;
    long long size = 0;
    std::uint32_t change_counter = 0;
    int dias = 0;
    std::string today;
    bool operator==(const CacheKey&) const = default;
};

struct UsageCache {
    std::mutex mutex;
    // The indexes are const and shared, so a thread may go on using one without the lock, even
    // after the cache has been emptied.
    std::vector<std::pair<CacheKey, std::shared_ptr<const GtaUsageIndex>>> entries;
};

UsageCache& usage_cache() {
    static UsageCache cache;
    return cache;
}

// SQLite counts every committed change in the file header (bytes 24-27, big
// endian, rollback journal): two snapshots within one tick of the file system's
// clock still give two keys. The header is read through SQLite's own handle of the
// file: closing a descriptor of our own would drop every POSIX lock this process
// holds on the file (a snapshot being written on another thread), and another
// process could then write into it or roll the writer's journal back under it.
std::uint32_t change_counter(const fs::path& db_path) {
    std::error_code ec;
    // Zero stands for "unknown" on each failure path. The key then still has the modification time
    // and the size to tell file states apart.
    if (!fs::exists(db_path, ec)) return 0;
    try {
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        sqlite3_file* file = nullptr;
        // The file object belongs to the open connection, so it is only borrowed here and must not
        // be closed or kept after db goes away.
        if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods)
            return 0;
        // Twenty-eight bytes reach just past the counter. A shorter file makes xRead report a
        // short read, which is not SQLITE_OK, so the result is 0. Bytes 00 00 01 02 give 258.
        unsigned char header[28];
        if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return 0;
        return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
               (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
    } catch (const std::exception&) {
        return 0;
    }
}

CacheKey cache_key(const fs::path& db_path, int dias) {
    CacheKey key;
    key.path = db_path.string();
    std::error_code ec;
    auto mtime = fs::last_write_time(db_path, ec);
    // If the time or the size cannot be read, its field stays 0, so a missing file still produces
    // a usable key.
    if (!ec) key.mtime = static_cast<long long>(mtime.time_since_epoch().count());
    // The size too: a snapshot written within the clock step of the file system
    // still changes it.
    auto size = fs::file_size(db_path, ec);
    if (!ec) key.size = static_cast<long long>(size);
    key.change_counter = change_counter(db_path);
    key.dias = dias;
    key.today = today_iso();
    return key;
}

}  // namespace

std::shared_ptr<const GtaUsageIndex> _get_gta_usage_cache(const fs::path& db_path, int dias) {
    // The key is taken before the history is read. If a write lands in between, the newer index is
    // stored under the older key, and lookups that see the changed file do not match it.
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
    // The caller gets the empty index of the failed read, but the cache is left untouched.
    if (!read_ok) return built;
    std::lock_guard lock(cache.mutex);
    // Searched again because another thread may have stored the same key during the build.
    // Returning its index avoids duplicate entries and lets both threads share one copy.
    for (const auto& [k, index] : cache.entries)
        if (k == key) return index;
    // A full cache is emptied whole instead of dropping one entry. Entries for earlier file states
    // or past days are not removed one by one, so this is also where they go.
    if (cache.entries.size() >= _GTA_CHECK_CACHE_SIZE) cache.entries.clear();
    cache.entries.emplace_back(std::move(key), built);
    return built;
}

std::size_t _gta_check_cache_count() {
    UsageCache& cache = usage_cache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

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
        // A blank reference means today. A text that is not a "%d/%m/%Y" date gives no reference
        // day, and the loop below then excludes nothing.
        dia_referencia = ref.empty() ? std::optional<std::string>(today_iso()) : parse_dmy(ref);

        fs::path db_path = _get_historico_db_path(company_id);
        if (db_path.empty()) return result;
        // Holding the shared pointer keeps the index alive while it is read, even if another
        // thread clears the cache meanwhile.
        auto index = _get_gta_usage_cache(db_path, dias);
        auto it = index->find(result.gta_norm);
        if (it == index->end()) return result;

        for (const UsoGta& uso : it->second)
            if (!dia_referencia || uso.dia != *dia_referencia) result.usos.push_back(uso);
        // Newest day first, comparing ISO text as dates. Uses of the same day keep the order they
        // had in the index.
        std::stable_sort(result.usos.begin(), result.usos.end(),
                         [](const UsoGta& a, const UsoGta& b) { return a.dia > b.dia; });
        // The set holds views into result.usos, so the list must be final and sorted before this
        // point. Two uses on 10 May and one on 8 May give three uses but a total_dias of 2.
        std::set<std::string_view> days;
        for (const UsoGta& uso : result.usos) days.insert(uso.dia);
        result.total_dias = static_cast<int>(days.size());
    } catch (const std::exception& e) {
        log()->warn("Erro na verificação de GTA: {}", e.what());
        // Drops a partly filled list so that the uses and the day count agree; the normalised
        // number, if already set, is still returned.
        result.usos.clear();
        result.total_dias = 0;
    }
    return result;
}

}  // namespace db_gta
