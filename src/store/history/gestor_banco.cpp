/*
 * Stores species files as snapshots in a SQLite history table and reads them back, either as a
 * JSON tree or through a compact reader made for browsing and searching. A writer loads the CSV,
 * adds the cities of the brands in memory, takes the snapshot's day and key from the first record
 * and writes all records as one JSON text. The browsing side picks rows by species and day, then
 * LeitorSnapshot turns the JSON into a SnapshotConsulta of text views and numbered field names,
 * which the search functions test record by record. The reading operations open the database
 * read-only.
 */
#include "store/history/gestor_banco.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "store/gta/db_gta.hpp"
#include "store/sqlite_db.hpp"

namespace gestor_banco {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("gestor_banco"); }

// The columns a history table must have before a snapshot is written to it, the same names as in
// the CREATE TABLE and the INSERT below. A name added here makes _ensure_historico_table refuse
// existing tables that lack it.
const char* const COLUNAS_HISTORICO[] = {"ts_referencia", "data_lote", "especie", "dados_json", "data_atualizacao"};

using time_utils::format_tm;
using time_utils::local_tm;

// The error_code overload keeps a path that cannot be examined from throwing; it counts as
// missing, as the empty path does.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

// "45.0" becomes "45", so a brand written as a decimal equals the plain number. "45.00" does not
// end in ".0" and stays as it is.
std::string sem_ponto_zero(std::string s) {
    if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// Sets "CIDADE_BKP" on every record from the brand register, when the register
// exists and the file has brands. A register that cannot be read only loses the
// column.
void aplicar_cidades(TextTable& table, const config::CompanyArg& company_id) {
    try {
        fs::path register_path = config::get_company_ferros_path(company_id);
        if (!file_exists(register_path)) return;
        auto ferro_col = table.column_index("FERRO");
        if (!ferro_col) return;
        auto text = json_utils::read_text(register_path);
        if (!text) throw std::runtime_error("não foi possível ler " + register_path.filename().string());
        // Parsed before the column is added, so a damaged register throws while the table is still
        // untouched and the snapshot goes on without cities.
        auto mapa = _mapa_ferro_cidade(*text);
        std::size_t cidade_col = table.add_column("CIDADE_BKP");
        for (std::size_t r = 0; r < table.row_count(); ++r) {
            // The brand is trimmed and loses its ".0" to meet the map's keys. A brand the register
            // does not know gets empty text, so the column is still filled on its row.
            auto it = mapa.find(sem_ponto_zero(text::trim(table.cell(r, *ferro_col))));
            table.cell(r, cidade_col) = it == mapa.end() ? std::string() : it->second;
        }
    } catch (const std::exception& e_map) {
        log()->warn("Erro ao mapear cidades para histórico: {}", e_map.what());
    }
}

// Every value is written as a JSON text, numbers included, and every record carries all columns,
// empty ones too. This is the flat shape LeitorSnapshot is tuned for. Should two columns share a
// name, the later one's value stays.
Json records_json(const TextTable& table) {
    Json list = Json::array();
    const auto& cols = table.columns();
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        Json rec = Json::object();
        for (std::size_t c = 0; c < cols.size(); ++c) rec[cols[c]] = std::string(table.cell(r, c));
        list.push_back(std::move(rec));
    }
    return list;
}

// Opens, writes and closes in one go, creating folder, file and table as needed. The folder's
// error code is not looked at: without the folder SQLite cannot create the file, so the open is
// where that failure shows.
void inserir_snapshot(const fs::path& db_path, const std::string& ts, const std::string& data_lote,
                      const std::string& especie, const std::string& dados, const std::string& agora) {
    std::error_code ec;
    if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path(), ec);
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadWriteCreate);
    _ensure_historico_table(db);
    {
        // REPLACE acts on the primary key (ts_referencia, especie): the same pair written again
        // overwrites its row, while a later save of the same file carries a new ts_referencia and
        // adds one.
        auto st = db.prepare(
            "INSERT OR REPLACE INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, "
            "data_atualizacao) VALUES (?1, ?2, ?3, ?4, ?5)");
        st.bind(1, ts).bind(2, data_lote).bind(3, especie).bind(4, dados).bind(5, agora);
        st.run();  // one statement: the snapshot is written whole or not at all
    }
    // The block above has already ended the statement, so no prepared statement is left open when
    // the connection closes.
    db.close();
}

fs::path historico_path(const config::CompanyArg& company_id) { return db_gta::_get_historico_db_path(company_id); }

// The stored records of one snapshot of a species: the exact species name
// wins over one that differs only in letter case.
std::optional<std::string> dados_do_snapshot(sqlite_db::Database& db, std::string_view ts, std::string_view especie) {
    // The species is not part of the WHERE because the table's key compares it byte by byte, so
    // one ts_referencia may hold both "Suíno" and "SUÍNO". An exact match returns at once; until
    // then the first match that ignores case waits in `dados`.
    auto st = db.prepare("SELECT especie, dados_json FROM historico_lotes WHERE ts_referencia = ?1");
    st.bind(1, ts);
    const std::string alvo = text::upper(especie);
    std::optional<std::string> dados;
    while (st.step()) {
        // The view points into the current row and lapses with the next step(), so whatever is
        // kept is copied with column_text.
        std::string_view e = st.column_view(0);
        if (e == especie) return st.column_text(1);
        if (!dados && text::upper(e) == alvo) dados = st.column_text(1);
    }
    return dados;
}

}  // namespace

// ---------------------------------------------------------------- pieces

Json BackupInfo::to_json() const {
    return Json{{"ts_referencia", ts_referencia},
                {"data_lote", data_lote},
                {"especie", especie},
                {"data_atualizacao", data_atualizacao}};
}

// An existing table may have extra columns but not missing ones. CREATE TABLE IF NOT EXISTS would
// leave such a table as it is and the insert would fail with a less telling SQL error, so the
// check throws first, naming the missing columns, before any row is written.
void _ensure_historico_table(sqlite_db::Database& db) {
    if (db.table_exists(TABELA_HISTORICO)) {
        auto cols = db.table_columns(TABELA_HISTORICO);
        std::vector<std::string> faltam;
        for (const char* c : COLUNAS_HISTORICO)
            if (std::find(cols.begin(), cols.end(), c) == cols.end()) faltam.emplace_back(c);
        if (!faltam.empty())
            throw LayoutAntigo("a tabela historico_lotes está num formato antigo (sem " + text::join(faltam, ", ") +
                               ") e não foi alterada; atualize o banco " + db.path().filename().string() +
                               " antes de salvar o histórico");
        return;
    }
    db.exec(
        "CREATE TABLE IF NOT EXISTS historico_lotes ("
        "ts_referencia TEXT, "
        "data_lote TEXT, "
        "especie TEXT, "
        "dados_json TEXT, "
        "data_atualizacao TIMESTAMP, "
        "PRIMARY KEY (ts_referencia, especie))");
}

// The time that names a snapshot, read from the first record alone: the first non-empty of the two
// timestamp columns, else DATA and HORA joined, as in "10/05/2025 08:30:00". Zero texts stand in
// for a DATA or HORA column the file does not have; an empty table gives empty text.
std::string _base_time(const TextTable& table) {
    if (table.empty()) return "";
    for (const char* col : {"TIMESTAMP_MODIFICACAO", "TIMESTAMP"}) {
        std::string v = text::trim(table.get(0, col));
        if (!v.empty()) return v;
    }
    std::string data = table.has_column("DATA") ? table.get(0, "DATA").str() : "00/00/0000";
    std::string hora = table.has_column("HORA") ? table.get(0, "HORA").str() : "00:00:00";
    return text::trim(data + " " + hora);
}

// "10/05/2025 08:30:00" gives "10/05/2025"; without a blank, find answers npos and the whole text
// is taken. The date keeps the spelling it had in the file, which is why the browser looks a day
// up in both spellings of grafias_da_data.
std::string _data_lote(std::string_view base_time) {
    return std::string(base_time.substr(0, base_time.find(' ')));
}

// Appends the local time of saving down to the microsecond, so saving an unchanged file again
// gives another key. "10/05/2025 08:30:00" saved that day at 09:15:02.000345 becomes "10/05/2025
// 08:30:00#snapshot-20250510091502000345".
std::string _ts_referencia(std::string_view base_time, std::chrono::system_clock::time_point now) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // In C++ the remainder of a negative count is negative, as with a clock set before 1970.
    // Adding one second brings it back to 0..999999, six digits that fit `frac` with its
    // terminator.
    if (micros < 0) micros += 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
    return std::string(base_time) + "#snapshot-" + format_tm(local_tm(now), "%Y%m%d%H%M%S") + frac;
}

// Turns the register, a list of objects with "cidade" and a list "ferros", into brand to
// upper-cased city. A text that is not a JSON list throws, while an entry without a "ferros" list
// is skipped. A brand listed under two cities ends with the later one, since the assignment
// overwrites.
std::unordered_map<std::string, std::string> _mapa_ferro_cidade(std::string_view register_text) {
    auto parsed = json_utils::parse(register_text);
    if (!parsed) throw std::runtime_error("registro de ferros não é JSON");
    if (!parsed->is_array()) throw std::runtime_error("registro de ferros não é uma lista");
    std::unordered_map<std::string, std::string> mapa;
    for (const Json& item : *parsed) {
        if (!item.is_object()) continue;
        auto ferros = item.find("ferros");
        if (ferros == item.end() || !ferros->is_array()) continue;
        std::string cidade = item.contains("cidade") ? text::upper(text::trim(database::cell_text(item["cidade"]))) : "";
        for (const Json& f : *ferros) {
            std::string ferro = text::trim(database::cell_text(f));
            if (!ferro.empty()) mapa[ferro] = cidade;
        }
    }
    return mapa;
}

// ---------------------------------------------------------------- writers

OpResult salvar_consulta_historica(const std::string& especie, const config::CompanyArg& company_id) {
    // The obstacles checked here end the save before the history database is opened: no company,
    // no file, an unreadable CSV or an empty one. Standard exceptions from any step become a
    // failure too, so callers need to look at the result alone.
    try {
        auto csv_path = config::get_csv_path(especie, company_id);
        if (!csv_path) return OpResult::failure("Erro " + especie + ": Empresa não identificada.");
        if (!file_exists(*csv_path)) return OpResult::failure("Arquivo " + especie + " não encontrado.");

        auto read = database::safe_read_csv(*csv_path);
        if (!read) return OpResult::failure("Erro " + especie + ": " + read.error);
        TextTable& table = read.table;
        if (table.empty()) return OpResult::failure("CSV " + especie + " vazio.");

        aplicar_cidades(table, company_id);

        // One reading of the clock serves both the snapshot's key and data_atualizacao, so the two
        // agree. data_lote, by contrast, is the day of the file's first record and not the day of
        // saving.
        const auto now = std::chrono::system_clock::now();
        const std::string base = _base_time(table);
        const std::string data_lote = _data_lote(base);
        const std::string ts = _ts_referencia(base, now);
        const std::string agora = format_tm(local_tm(now), "%Y-%m-%d %H:%M:%S");

        fs::path db_path = historico_path(company_id);
        if (db_path.empty()) return OpResult::failure("Erro " + especie + ": Empresa não identificada.");
        inserir_snapshot(db_path, ts, data_lote, especie, json_utils::dumps(records_json(table)), agora);

        // The hosted server's copy is the desktop's upload; the server itself uploads nothing.
        if (!config::is_server_mode()) {
            // The snapshot is already in the database at this point, so an upload that cannot
            // start is logged and the save still counts as a success.
            try {
                database::notify_history_saved(db_path);
            } catch (const std::exception& e) {
                log()->debug("Envio do banco histórico não iniciado: {}", e.what());
            }
        }
        return OpResult::success("Lote " + data_lote + " (" + especie + ") salvo.");
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar histórico de {}: {}", especie, e.what());
        return OpResult::failure("Erro " + especie + ": " + e.what());
    }
}

// A species that fails does not stop the others, and a single one saved is enough for success,
// with the count in the message. A missing or empty file also comes back as a failure, so the
// messages are logged at info level; with none saved the answer is a failure.
OpResult salvar_todos_historicos(const config::CompanyArg& company_id) {
    try {
        int sucessos = 0;
        for (const std::string& especie : config::load_species(company_id)) {
            OpResult r = salvar_consulta_historica(especie, company_id);
            if (r.ok) ++sucessos;
            else log()->info("{}", r.message);
        }
        if (sucessos > 0) return OpResult::success(std::to_string(sucessos) + " espécies salvas no backup.");
        return OpResult::failure("Nenhum dado novo para backup.");
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro geral backup: ") + e.what());
    }
}

// Stricter than salvar_todos_historicos: missing and empty files are passed over, but one failed
// read or save makes the whole result a failure, so a caller about to clear the files can stop.
// The loop goes on after a failure and the message joins those it met. With nothing to save the
// answer is success with a count of 0.
OpResult salvar_historico_antes_de_zerar(const config::CompanyArg& company_id) {
    try {
        // Held until the function returns, so the check of a file and its save happen under one
        // hold, and code that takes the same lock cannot change the file in between.
        // salvar_consulta_historica therefore runs with the lock already taken.
        auto hold = database::csv_lock();
        std::vector<std::string> falhas;
        int salvas = 0;
        for (const std::string& especie : config::load_species(company_id)) {
            const auto csv_path = config::get_csv_path(especie, company_id);
            if (!csv_path || !file_exists(*csv_path)) continue;
            const auto lido = database::safe_read_csv(*csv_path);
            if (!lido) {
                falhas.push_back("Erro " + especie + ": " + lido.error);
                continue;
            }
            if (lido.table.empty()) continue;  // nothing the clear could lose
            const OpResult r = salvar_consulta_historica(especie, company_id);
            if (r.ok) ++salvas;
            else falhas.push_back(r.message);
        }
        if (!falhas.empty()) return OpResult::failure(text::join(falhas, "; "));
        return OpResult::success(std::to_string(salvas) + " espécies salvas no backup.");
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro geral backup: ") + e.what());
    }
}

// ---------------------------------------------------------------- readers

std::vector<BackupInfo> listar_backups(const config::CompanyArg& company_id) {
    // No company, no file or no table gives an empty list. A read that fails midway clears what
    // was gathered, so a partial list is not taken for the whole.
    std::vector<BackupInfo> out;
    try {
        fs::path db_path = historico_path(company_id);
        if (!file_exists(db_path)) return out;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!db.table_exists(TABELA_HISTORICO)) return out;
        {
            // Newest write first. The web server's changes write a "T" between date and
            // time; read as a blank, both forms of one day order by their time.
            auto st = db.prepare(
                "SELECT ts_referencia, data_lote, especie, data_atualizacao FROM historico_lotes "
                "ORDER BY replace(CAST(data_atualizacao AS TEXT), 'T', ' ') DESC, ts_referencia DESC");
            while (st.step())
                out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
        }
        db.close();
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar backups: {}", e.what());
        out.clear();
    }
    return out;
}

// No database, no table and no such snapshot answer nothing silently; damaged JSON and database
// errors answer nothing with a warning in the log. Unlike the browser's reader below, this one
// builds the full JSON tree.
std::optional<Json> buscar_dados_backup(std::string_view ts_referencia, std::string_view especie,
                                        const config::CompanyArg& company_id) {
    try {
        fs::path db_path = historico_path(company_id);
        if (!file_exists(db_path)) return std::nullopt;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!db.table_exists(TABELA_HISTORICO)) return std::nullopt;
        std::optional<std::string> dados = dados_do_snapshot(db, ts_referencia, especie);
        db.close();
        if (!dados) return std::nullopt;
        auto parsed = json_utils::parse(*dados);
        if (!parsed || !parsed->is_array()) throw std::runtime_error("dados_json não é uma lista de registros");
        return parsed;
    } catch (const std::exception& e) {
        log()->warn("Erro ao buscar dados do backup: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace gestor_banco

// ---------------------------------------------------------------- the history browser's reads

namespace gestor_banco {

namespace {

constexpr const char* NOME_BANCO = "banco_rastreabilidade.db";
// The order is the preference: the position here becomes the `gta` of a field name, and
// gta_do_registro takes the lowest position that has a value. Names are compared with their exact
// spelling.
constexpr std::string_view CHAVES_GTA[] = {"G.T.A.", "GTA", "G_T_A", "gta"};
// The same limit json_utils sets for its nesting; it bounds the recursion of
// LeitorSnapshot::pular.
constexpr int PROFUNDIDADE_MAXIMA = json_utils::MAX_NESTING;

bool arquivo_regular(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

// "00123" gives "123", so a typed brand and a stored one compare equal whatever their padding.
std::string sem_zeros_a_esquerda(std::string s) {
    std::size_t i = s.find_first_not_of('0');
    if (i == std::string::npos) return s;  // nothing but zeros (or nothing): kept as it is
    return s.substr(i);
}

// Appends one code point as one to four UTF-8 bytes. "Ó" (U+00D3) takes the second branch: 0xC0 |
// 3 is 0xC3 and 0x80 | 0x13 is 0x93. Surrogates must be replaced before the call, as texto does,
// because they have no UTF-8 form.
void codificar_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The value 0 to 15 of a hexadecimal digit in either case; -1 lets unicode() reject the escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads the JSON of a snapshot straight into its compact form. Snapshots are
// large (a day's file of tens of thousands of records) and always of one shape,
// an array of flat objects of texts, so values are kept as views into the text
// and field names once per snapshot instead of building a JSON tree first.
class LeitorSnapshot {
public:
    using Visitante = std::function<bool(const SnapshotConsulta&, std::size_t)>;

    // Keeps a reference to the snapshot and pointers into the text, so both must outlive the
    // reader. Values stored in the snapshot point into the same text, which must last as long as
    // they are read. The snapshot has to start empty, because visto_em_ starts empty and grows in
    // step with its list of names.
    LeitorSnapshot(SnapshotConsulta& s, std::string_view texto)
        : s_(s), p_(texto.data()), fim_(texto.data() + texto.size()) {}

    // False when the text is not an array of records; `visitar` may end the
    // reading early by answering false (the text read so far was valid).
    bool ler(const Visitante* visitar) {
        // A UTF-8 byte order mark is not JSON, but some programs write one at the start of a text,
        // so it is stepped over.
        if (fim_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        espacos();
        if (!consumir('[')) return false;
        espacos();
        if (consumir(']')) return fim();
        while (true) {
            espacos();
            // Objects alone add a record, so record numbers count objects and not array positions:
            // in [1, {"a": "x"}] the object is record 0.
            if (p_ < fim_ && *p_ == '{') {
                if (!objeto()) return false;
                if (visitar && !(*visitar)(s_, s_.registros_.size() - 1)) return true;
            } else if (!pular(1)) {
                return false;  // elements that are not records are skipped, but must be JSON
            }
            espacos();
            // After a comma another element must follow. In "[{},]" the next turn hands the
            // closing bracket to pular, which fails, and the text is rejected.
            if (consumir(',')) continue;
            if (consumir(']')) return fim();
            return false;
        }
    }

private:
    // Blank space may follow the array and nothing else; a second value after it makes the text
    // invalid.
    bool fim() {
        espacos();
        return p_ == fim_;
    }
    void espacos() {
        while (p_ < fim_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool consumir(char c) {
        if (p_ < fim_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // A JSON string at p_ (on its opening quote). Without escapes the answer is
    // a view into the text; with them the decoded text goes into `decodificado`.
    bool texto(std::string_view& out, std::string& decodificado, bool& escapado) {
        ++p_;
        // Scans up to the first quote, backslash or control character. A string that reaches its
        // closing quote this way costs no copy. A raw control character is not allowed in a JSON
        // string, and a text that ends before the quote is cut off; both fail.
        const char* inicio = p_;
        while (p_ < fim_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        if (p_ >= fim_ || static_cast<unsigned char>(*p_) < 0x20) return false;
        if (*p_ == '"') {
            out = std::string_view(inicio, static_cast<std::size_t>(p_ - inicio));
            ++p_;
            escapado = false;
            return true;
        }
        // From the first backslash on the string has to be rebuilt: the part already scanned is
        // copied, then the rest is decoded character by character. `out` is not set on this path,
        // so callers must read `decodificado` when `escapado` is true.
        decodificado.assign(inicio, p_);
        while (p_ < fim_) {
            char c = *p_++;
            if (c == '"') {
                escapado = true;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                decodificado.push_back(c);
                continue;
            }
            if (p_ >= fim_) return false;
            switch (char e = *p_++) {
                case '"':
                case '\\':
                case '/': decodificado.push_back(e); break;
                case 'b': decodificado.push_back('\b'); break;
                case 'f': decodificado.push_back('\f'); break;
                case 'n': decodificado.push_back('\n'); break;
                case 'r': decodificado.push_back('\r'); break;
                case 't': decodificado.push_back('\t'); break;
                case 'u': {
                    char32_t c1 = 0;
                    if (!unicode(c1)) return false;
                    // A character beyond U+FFFF is written as two escapes, a high and a low
                    // surrogate. For D83D and DC04: 0x3D shifted left by 10 is 0xF400, plus 4 and
                    // 0x10000 gives U+1F404.
                    if (c1 >= 0xD800 && c1 <= 0xDBFF && fim_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        const char* volta = p_;
                        p_ += 2;
                        char32_t c2 = 0;
                        if (unicode(c2) && c2 >= 0xDC00 && c2 <= 0xDFFF) {
                            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                        } else {
                            // The second escape is not the partner of the first, so reading goes
                            // back to its backslash and the loop decodes it in its own right,
                            // while the first becomes U+FFFD below.
                            p_ = volta;
                        }
                    }
                    if (c1 >= 0xD800 && c1 <= 0xDFFF) c1 = 0xFFFD;  // a lone surrogate is no character
                    codificar_utf8(c1, decodificado);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // Reads the four hexadecimal digits after the "u", shifting four bits for each: "00D3" gives
    // 0xD3. p_ moves past them only when all four are valid.
    bool unicode(char32_t& c) {
        if (fim_ - p_ < 4) return false;
        c = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            c = (c << 4) | static_cast<char32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // A minus sign, a fraction and an exponent are optional, but each part present needs a digit:
    // "-0.5e3" passes, while "1.", ".5" and "2e" fail. pular also sends characters that start no
    // JSON value here, where the lack of digits rejects them.
    bool numero() {
        const char* inicio = p_;
        consumir('-');
        const char* digitos = p_;
        while (p_ < fim_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ == digitos) return false;
        if (consumir('.')) {
            const char* frac = p_;
            while (p_ < fim_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
            if (p_ == frac) return false;
        }
        if (p_ < fim_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < fim_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* exp = p_;
            while (p_ < fim_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
            if (p_ == exp) return false;
        }
        return p_ > inicio;
    }
    // Compares the word alone and does not look at what follows. "nullx" still fails, because the
    // caller then finds an "x" where a comma or a closing mark must stand.
    bool palavra(std::string_view w) {
        if (static_cast<std::size_t>(fim_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    // Any JSON value, only checked. Files written by other programs may hold the
    // non-standard NaN and Infinity of a number that was not one.
    bool pular(int profundidade) {
        // The function calls itself for every nested level, so the depth limit keeps a deeply
        // nested text from using up the stack. An element of the outer array starts at depth 1.
        if (profundidade > PROFUNDIDADE_MAXIMA || p_ >= fim_) return false;
        // Nested strings are checked by texto as well, but their text lands in these throwaway
        // variables and the shared buffer_ keeps its content.
        std::string lixo;
        std::string_view v;
        bool esc = false;
        switch (*p_) {
            case '"': return texto(v, lixo, esc);
            case '{':
            case '[': {
                const char fecha = *p_ == '{' ? '}' : ']';
                const bool objeto = *p_ == '{';
                ++p_;
                espacos();
                if (consumir(fecha)) return true;
                while (true) {
                    espacos();
                    if (objeto) {
                        if (p_ >= fim_ || *p_ != '"' || !texto(v, lixo, esc)) return false;
                        espacos();
                        if (!consumir(':')) return false;
                        espacos();
                    }
                    if (!pular(profundidade + 1)) return false;
                    espacos();
                    if (consumir(',')) continue;
                    return consumir(fecha);
                }
            }
            case 't': return palavra("true");
            case 'f': return palavra("false");
            case 'n': return palavra("null");
            case 'N': return palavra("NaN");
            case 'I': return palavra("Infinity");
            case '-':
                if (fim_ - p_ > 1 && p_[1] == 'I') return palavra("-Infinity");
                return numero();
            default: return numero();
        }
    }

    // The value of a field: a text, or the JSON text of anything else; null is
    // no value.
    bool valor(std::optional<std::string_view>& out) {
        if (p_ >= fim_) return false;
        if (*p_ == '"') {
            std::string_view v;
            bool escapado = false;
            if (!texto(v, buffer_, escapado)) return false;
            // buffer_ is reused for the next string with escapes, so the decoded text is stored in
            // the snapshot and the view points there. The container behind decodificados_ must
            // keep its elements in place as it grows, or earlier views would dangle.
            if (escapado) v = s_.decodificados_.emplace_back(buffer_);
            out = v;
            return true;
        }
        if (palavra("null")) {
            out.reset();
            return true;
        }
        // Numbers, booleans, lists and objects keep the spelling they have in the JSON: 12.50
        // gives the text "12.50" and not "12.5".
        const char* inicio = p_;
        if (!pular(1)) return false;
        out = std::string_view(inicio, static_cast<std::size_t>(p_ - inicio));
        return true;
    }

    // Gives a field name its number, which indexes both s_.chaves_ and visto_em_; the two must
    // grow together. Where records repeat their names in one order, the name at the same position
    // of the previous record matches and the index need not be searched. A new name gets its
    // upper-cased form and its brand, farm and GTA marks here, once per snapshot, so the search
    // does not examine names again for each record.
    std::uint32_t internar(std::string_view nome, std::size_t posicao) {
        if (posicao < previstas_.size() && s_.chaves_[previstas_[posicao]].nome == nome) return previstas_[posicao];
        if (auto it = s_.indice_.find(nome); it != s_.indice_.end()) return it->second;
        SnapshotConsulta::Chave c;
        c.nome = std::string(nome);
        c.maiusculo = text::upper(nome);
        c.ferro = c.maiusculo.find("FERRO") != std::string::npos;
        c.fazenda = c.maiusculo.find("FAZENDA") != std::string::npos;
        for (int i = 0; i < static_cast<int>(std::size(CHAVES_GTA)); ++i)
            if (nome == CHAVES_GTA[i]) c.gta = i;
        const auto id = static_cast<std::uint32_t>(s_.chaves_.size());
        s_.chaves_.push_back(std::move(c));
        s_.indice_.emplace(s_.chaves_.back().nome, id);
        visto_em_.push_back(0);
        return id;
    }

    // Reads one object, with p_ on its opening brace, and appends its fields to the list shared by
    // all records. The record is then just the range from `inicio` to the end of that list, so
    // nothing else may append to it meanwhile. It is registered after the closing brace, so a
    // visitor does not see a half-read record.
    bool objeto() {
        ++p_;
        const auto numero_registro = static_cast<std::uint32_t>(s_.registros_.size());
        const auto inicio = static_cast<std::uint32_t>(s_.campos_.size());
        std::vector<std::uint32_t>& chaves_deste = atual_;
        chaves_deste.clear();
        espacos();
        if (!consumir('}')) {
            while (true) {
                espacos();
                if (p_ >= fim_ || *p_ != '"') return false;
                std::string_view nome;
                bool escapado = false;
                if (!texto(nome, buffer_, escapado)) return false;
                const std::string nome_decodificado = escapado ? buffer_ : std::string();
                if (escapado) nome = nome_decodificado;
                const std::uint32_t chave = internar(nome, chaves_deste.size());
                espacos();
                if (!consumir(':')) return false;
                espacos();
                std::optional<std::string_view> v;
                if (!valor(v)) return false;
                guardar(chave, v, numero_registro, inicio);
                // Added even when the value was null or the name a repeat, so the list keeps the
                // positions of the text and the next record's names line up with it in internar.
                chaves_deste.push_back(chave);
                espacos();
                if (consumir(',')) continue;
                if (consumir('}')) break;
                return false;
            }
        }
        // The names just read become the guess for the next record; swapping lets both vectors
        // keep their memory.
        std::swap(previstas_, atual_);
        s_.registros_.push_back({inicio, static_cast<std::uint32_t>(s_.campos_.size())});
        return true;
    }

    // A name written twice in one record keeps its first place and its last
    // value, as JSON readers do; a null value removes the field.
    void guardar(std::uint32_t chave, const std::optional<std::string_view>& v, std::uint32_t registro,
                 std::uint32_t inicio) {
        // The mark is the record number plus 1 because 0 means not seen: record 0 marks its names
        // with 1. An equal mark says that this record already holds a value under the name, to be
        // found from `inicio` on. Marks left by earlier records do not match and need no clearing.
        if (visto_em_[chave] == registro + 1) {
            for (auto i = inicio; i < s_.campos_.size(); ++i) {
                if (s_.campos_[i].chave != chave) continue;
                if (v) s_.campos_[i].valor = *v;
                else s_.campos_.erase(s_.campos_.begin() + i);
                break;
            }
            // With the field removed the mark goes too, so a later value under the same name in
            // this record is appended as a new field instead of being looked for in vain.
            if (!v) visto_em_[chave] = 0;
            return;
        }
        if (!v) return;
        visto_em_[chave] = registro + 1;
        s_.campos_.push_back({chave, *v});
    }

    SnapshotConsulta& s_;
    const char* p_;
    const char* fim_;
    std::string buffer_;
    std::vector<std::uint32_t> visto_em_;   // per name: 1 + the record that holds it last
    std::vector<std::uint32_t> previstas_;  // the names of the previous record, in its order
    std::vector<std::uint32_t> atual_;      // the names of the record being read
};

// Answers a null pointer for a text the reader rejects, so a caller gets the whole snapshot or
// none. The text is owned by the snapshot, and the views in it last as long as the shared pointer.
std::shared_ptr<const SnapshotConsulta> SnapshotConsulta::ler(std::string dados_json) {
    auto s = std::make_shared<SnapshotConsulta>();
    s->texto_ = std::move(dados_json);  // the values point into it: never moved again
    if (!LeitorSnapshot(*s, s->texto_).ler(nullptr)) return nullptr;
    return s;
}

// Reads without copying the text: values point into dados_json, and the snapshot ends with the
// call, so a visitor must copy what it wants to keep. The answer is also true when the visitor
// stops the reading. With damaged text it is false, though the records before the damage have been
// visited by then.
bool SnapshotConsulta::percorrer(std::string_view dados_json,
                                 const std::function<bool(const SnapshotConsulta&, std::size_t)>& visitar) {
    SnapshotConsulta s;
    LeitorSnapshot::Visitante v = visitar;
    return LeitorSnapshot(s, dados_json).ler(&v);
}

// at() throws std::out_of_range for a record number past the end. The lookups below go through
// here and inherit that check. The span is valid as long as the snapshot is.
std::span<const SnapshotConsulta::Campo> SnapshotConsulta::campos(std::size_t registro) const {
    const Registro& r = registros_.at(registro);
    return {campos_.data() + r.inicio, r.fim - r.inicio};
}

std::optional<std::uint32_t> SnapshotConsulta::chave(std::string_view nome) const {
    if (auto it = indice_.find(nome); it != indice_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string_view> SnapshotConsulta::valor(std::size_t registro, std::uint32_t chave) const {
    for (const Campo& c : campos(registro))
        if (c.chave == chave) return c.valor;
    return std::nullopt;
}

// The name is resolved to its number first and the fields are then compared as integers. A caller
// that walks many records can fetch the number once with chave() and use the overload above.
std::optional<std::string_view> SnapshotConsulta::valor(std::size_t registro, std::string_view nome) const {
    auto k = chave(nome);
    if (!k) return std::nullopt;
    return valor(registro, *k);
}

// `maiusculo` must already be upper-cased, since it is compared as it stands with the upper-cased
// names. If a record has both "Hora" and "HORA", the first in its order answers.
std::optional<std::string_view> SnapshotConsulta::valor_sem_caixa(std::size_t registro,
                                                                  std::string_view maiusculo) const {
    for (const Campo& c : campos(registro))
        if (chaves_[c.chave].maiusculo == maiusculo) return c.valor;
    return std::nullopt;
}

// ---------------------------------------------------------------- search

BuscaHistorico interpretar_busca(std::string_view digitado) {
    // The first letter chooses the mode once the text is trimmed and upper-cased: "g640" looks for
    // records with a GTA and 640 in it or in the brand, "s" for records without a GTA, "f0045" for
    // brand 45, and the remaining texts are searched as typed. Cutting one byte off is right for
    // these ASCII letters; a text starting with an accented letter takes the default branch, which
    // does not use the cut.
    BuscaHistorico b;
    b.texto = text::upper(text::trim(digitado));
    if (b.texto.empty()) return b;
    const std::string resto = b.texto.substr(1);
    switch (b.texto[0]) {
        case 'G':
            b.modo = BuscaHistorico::Modo::ComGta;
            b.resto = resto;
            break;
        case 'S':
            b.modo = BuscaHistorico::Modo::SemGta;
            b.resto = resto;
            break;
        case 'F':
            b.modo = BuscaHistorico::Modo::Ferro;
            b.resto = sem_zeros_a_esquerda(resto);
            break;
        default:
            b.modo = BuscaHistorico::Modo::Texto;
            b.resto = b.texto;
            break;
    }
    return b;
}

namespace {

// The GTA of a record, upper-cased: the first of its GTA fields with a value.
std::string gta_do_registro(const SnapshotConsulta& s, std::size_t r) {
    std::string_view melhor;
    int rank = static_cast<int>(std::size(CHAVES_GTA));
    for (const auto& c : s.campos(r)) {
        const int g = s.chaves()[c.chave].gta;
        // A filled field with a lower position replaces the choice, whatever the order in the
        // record. "GTA" 123 next to "G.T.A." 456 gives 456; with "G.T.A." empty it gives 123.
        if (g >= 0 && g < rank && !c.valor.empty()) {
            melhor = c.valor;
            rank = g;
        }
    }
    return text::upper(melhor);
}

// Expects the upper-cased text of gta_do_registro, since "SEM GTA" is compared as it stands. A
// single zero or dash counts as a placeholder for no GTA.
bool gta_ausente(const std::string& gta) {
    const std::string t = text::trim(gta);
    return t.empty() || t == "SEM GTA" || t == "0" || t == "-";
}

// The brand: the last field named "...FERRO...", upper-cased, without a trailing ".0".
std::string ferro_do_registro(const SnapshotConsulta& s, std::size_t r) {
    std::string_view ultimo;
    for (const auto& c : s.campos(r))
        if (s.chaves()[c.chave].ferro) ultimo = c.valor;
    return sem_ponto_zero(text::upper(ultimo));
}

bool contem(const std::string& onde, const std::string& o_que) { return onde.find(o_que) != std::string::npos; }

}  // namespace

// Both sides are upper-cased, b.resto by interpretar_busca and the values here, so the match
// ignores case. With an empty rest the G mode accepts every record that has a GTA, and the S mode
// every record that has none.
bool registro_corresponde(const SnapshotConsulta& s, std::size_t r, const BuscaHistorico& b) {
    using Modo = BuscaHistorico::Modo;
    switch (b.modo) {
        case Modo::Todos: return true;
        case Modo::ComGta: {
            const std::string gta = gta_do_registro(s, r);
            if (gta_ausente(gta)) return false;
            return b.resto.empty() || contem(gta, b.resto) || contem(ferro_do_registro(s, r), b.resto);
        }
        case Modo::SemGta:
            if (!gta_ausente(gta_do_registro(s, r))) return false;
            return b.resto.empty() || contem(ferro_do_registro(s, r), b.resto);
        case Modo::Ferro: {
            const std::string ferro = ferro_do_registro(s, r);
            // The whole brand must match and not a part of it: a rest of "45" finds "45", "045"
            // and "45.0", but not "145".
            return ferro == b.resto || sem_zeros_a_esquerda(ferro) == b.resto;
        }
        case Modo::Texto: {
            // Joins the GTA with the values of the brand and farm fields. The blank between them
            // keeps a term without blanks from matching across the end of one value and the start
            // of the next.
            std::string junto = gta_do_registro(s, r);
            for (const auto& c : s.campos(r)) {
                const auto& k = s.chaves()[c.chave];
                if (!k.ferro && !k.fazenda) continue;
                junto += ' ';
                junto += text::upper(c.valor);
            }
            return contem(junto, b.resto);
        }
    }
    return false;
}

PaginaConsulta pagina_consulta(const SnapshotConsulta& s, std::size_t inicio, const BuscaHistorico& b,
                               std::size_t tamanho) {
    PaginaConsulta p;
    std::size_t i = inicio;
    // Fills the page, then the second loop runs on to the next match just to learn whether there
    // is more. With a page size of 2 and matches at 3, 8 and 20 of 30 records, the page is 3 and
    // 8, `mais` is true and `proxima` is 20. A call starting at 20 then gives record 20, no more,
    // and 30 as `proxima`.
    for (; i < s.size() && p.registros.size() < tamanho; ++i)
        if (registro_corresponde(s, i, b)) p.registros.push_back(i);
    for (; i < s.size(); ++i) {
        if (registro_corresponde(s, i, b)) {
            p.mais = true;
            break;
        }
    }
    // A start beyond the last record skips both loops, and the minimum brings `proxima` back to
    // the size.
    p.proxima = std::min(i, s.size());
    return p;
}

// ---------------------------------------------------------------- dates and snapshots

std::optional<fs::path> caminho_banco_consulta() {
    // The database in the configured history folder wins over the one among the shipped files. A
    // directory that happens to bear the name is not accepted in either place.
    const fs::path no_programa = config::globals().BANCO_HISTORICO_DIR / NOME_BANCO;
    if (arquivo_regular(no_programa)) return no_programa;
    const fs::path junto_ao_executavel = utils::shipped_files_dir() / NOME_BANCO;
    if (arquivo_regular(junto_ao_executavel)) return junto_ao_executavel;
    return std::nullopt;
}

namespace {

// The month is checked before it indexes the table. February gets one day more in a leap year:
// 2024 has 28 + 1 = 29 days, 2000 too as a multiple of 400, while 1900 keeps 28.
bool dia_valido(int ano, int mes, int dia) {
    if (ano < 1 || mes < 1 || mes > 12 || dia < 1) return false;
    static const int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    return dia <= dias[mes - 1] + (mes == 2 && bissexto ? 1 : 0);
}

// Digits only, 1 to `max` of them.
std::optional<int> inteiro(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return std::nullopt;
    // The length check also bounds the sum: callers allow at most four digits, so `v` stays at or
    // below 9999.
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// "10/5/2025" gives "2025-05-10" and "10/05/2025", the two ways a day may be stored. Text that is
// no real date, such as "31/02/2025", comes back alone as typed, and so does empty text. The list
// therefore has one or two entries, and linhas_da_especie relies on it not being empty.
std::vector<std::string> grafias_da_data(std::string_view digitada) {
    const std::string t = text::trim(digitada);
    std::optional<int> d, m, a;
    if (auto partes = text::split(t, "/"); partes.size() == 3) {
        d = inteiro(partes[0], 1, 2), m = inteiro(partes[1], 1, 2), a = inteiro(partes[2], 4, 4);
    } else if (auto partes = text::split(t, "-"); partes.size() == 3) {
        a = inteiro(partes[0], 4, 4), m = inteiro(partes[1], 1, 2), d = inteiro(partes[2], 1, 2);
    }
    if (!d || !m || !a || !dia_valido(*a, *m, *d)) return {t};
    char iso[40], br[40];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", *a, *m, *d);
    std::snprintf(br, sizeof br, "%02d/%02d/%04d", *d, *m, *a);
    return {iso, br};
}

namespace {

// A snapshot row without its records.
struct LinhaSnapshot {
    std::string data_lote, ts_referencia, especie;
};

// The table as this reader needs it; a table of another layout reads as none.
bool tabela_consultavel(sqlite_db::Database& db) {
    // data_atualizacao is not asked for, because the browser's queries do not read it. A table
    // that _ensure_historico_table refuses for lack of that column can still be browsed.
    if (!db.table_exists(TABELA_HISTORICO)) return false;
    auto cols = db.table_columns(TABELA_HISTORICO);
    for (const char* c : {"ts_referencia", "data_lote", "especie", "dados_json"})
        if (std::find(cols.begin(), cols.end(), c) == cols.end()) return false;
    return true;
}

// The species' rows (of the day, in any of its spellings, when one is given),
// newest reference first. The species is compared in code: SQLite's own case
// folding knows only ASCII, and "Suíno" must equal "SUÍNO".
std::vector<LinhaSnapshot> linhas_da_especie(sqlite_db::Database& db, std::string_view especie,
                                             const std::vector<std::string>* grafias) {
    std::optional<sqlite_db::Statement> st;
    if (grafias) {
        st.emplace(
            db.prepare("SELECT data_lote, ts_referencia, especie FROM historico_lotes WHERE data_lote IN (?1, ?2) "
                       "ORDER BY ts_referencia DESC"));
        // With a single spelling, front() and back() are the same text and both parameters receive
        // it.
        st->bind(1, grafias->front()).bind(2, grafias->back());
    } else {
        st.emplace(
            db.prepare("SELECT data_lote, ts_referencia, especie FROM historico_lotes ORDER BY ts_referencia DESC"));
    }
    const std::string alvo = text::upper(especie);
    std::vector<LinhaSnapshot> out;
    while (st->step()) {
        std::string_view e = st->column_view(2);
        if (e != especie && text::upper(e) != alvo) continue;
        // Keeps the species as the row spells it, because the search in listar_datas_consulta
        // fetches the records back by exact ts_referencia and especie.
        out.push_back({st->column_text(0), st->column_text(1), std::string(e)});
    }
    return out;
}

std::string erro_de(const std::exception& e) { return e.what(); }

}  // namespace

ResultadoDatas listar_datas_consulta(const fs::path& db_path, std::string_view especie, const BuscaHistorico& busca,
                                     std::string_view data) {
    ResultadoDatas r;
    try {
        if (!arquivo_regular(db_path)) return r;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!tabela_consultavel(db)) return r;
        const std::string dia = text::trim(data);
        const std::vector<std::string> grafias = grafias_da_data(dia);
        const auto linhas = linhas_da_especie(db, especie, dia.empty() ? nullptr : &grafias);

        if (busca.vazia()) {
            // Rows come newest first, so the first row of a day is its newest snapshot.
            const std::size_t limite = dia.empty() ? LIMITE_DATAS : 1;
            std::set<std::string, std::less<>> vistas;
            for (const auto& l : linhas) {
                if (r.datas.size() >= limite) break;
                // Rows without a day are passed over, and insert() reports false for a day already
                // listed, so a day contributes its first row alone.
                if (l.data_lote.empty() || !vistas.insert(l.data_lote).second) continue;
                r.datas.push_back({l.data_lote, l.ts_referencia});
            }
        } else {
            auto st = db.prepare("SELECT dados_json FROM historico_lotes WHERE ts_referencia = ?1 AND especie = ?2");
            std::set<std::string, std::less<>> vistas;
            for (const auto& l : linhas) {
                if (r.datas.size() >= LIMITE_DATAS_BUSCA) break;
                if (l.data_lote.empty() || vistas.count(l.data_lote)) continue;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset comes before the bind on every turn.
                st.reset();
                st.bind(1, l.ts_referencia).bind(2, l.especie);
                if (!st.step()) continue;
                // Points into the statement's current row to spare a copy of a large text. It is
                // valid until the next reset or step, so the reading below must finish within this
                // turn.
                const std::string_view dados = st.column_view(0);
                if (text::trim(dados).empty()) continue;
                bool achou = false;
                // A snapshot whose text turns out damaged further on counts as unreadable.
                const bool legivel = SnapshotConsulta::percorrer(dados, [&](const SnapshotConsulta& s, std::size_t i) {
                    if (!achou) achou = registro_corresponde(s, i, busca);
                    // Going on after a match takes the reader to the end of the text, which is how
                    // damage behind the match is noticed; `achou` spares the later records the
                    // test.
                    return true;
                });
                if (!achou || !legivel) continue;
                // The day is marked after a match and not when first met, so a day whose first
                // snapshot lacks the term still has its others searched. The ts_referencia listed
                // is that of the snapshot that matched.
                vistas.insert(l.data_lote);
                r.datas.push_back({l.data_lote, l.ts_referencia});
            }
        }
        db.close();
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar datas do histórico: {}", e.what());
        // Replaces the whole result, so dates gathered before the failure do not pass for a
        // complete list.
        r = ResultadoDatas{false, erro_de(e), {}};
    }
    return r;
}

ResultadoSnapshot ler_snapshot_consulta(const fs::path& db_path, std::string_view especie, std::string_view data,
                                        std::string_view ts_referencia) {
    ResultadoSnapshot r;
    // Starting from an empty snapshot spares callers a null check: a missing file, table or day
    // and a damaged text all end with no records, and an exception is what sets `ok` to false.
    r.snapshot = std::make_shared<const SnapshotConsulta>();
    try {
        if (!arquivo_regular(db_path)) return r;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!tabela_consultavel(db)) return r;
        std::string ts(ts_referencia);
        // A given ts_referencia decides alone and `data` is not looked at. Without one the first
        // row of the day is taken, in the order linhas_da_especie returns them.
        if (ts.empty()) {
            const std::vector<std::string> grafias = grafias_da_data(data);
            const auto linhas = linhas_da_especie(db, especie, &grafias);
            if (linhas.empty()) return r;
            ts = linhas.front().ts_referencia;
        }
        std::optional<std::string> dados = dados_do_snapshot(db, ts, especie);
        // `dados` is a copy of its own, so the connection can be closed before the parse, which
        // may take a while on a large day.
        db.close();
        if (dados) {
            if (auto s = SnapshotConsulta::ler(std::move(*dados))) r.snapshot = std::move(s);
            else log()->warn("Dados ilegíveis no snapshot {} ({})", ts, especie);
        }
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler snapshot do histórico: {}", e.what());
        r.ok = false;
        r.erro = erro_de(e);
    }
    return r;
}

}  // namespace gestor_banco
