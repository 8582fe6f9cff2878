/*
 * Records scale rows in CSV files and keeps a daily goal per species in JSON. A new weighing goes
 * to a permanent entry file and to the day's file, which have to change together. The calls that
 * change scale rows resolve the company's paths, take the CSV lock, read, build the new content
 * and write; when a later file of a group fails, the earlier ones are put back. The day's total is
 * summed from the rows dated today. Pig lifts wait in a cache file and leave it once they are
 * booked as scale rows. The goal and total readers answer zero on failure.
 */
#include "store/scale/db_balanca.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"

namespace db_balanca {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("db_balanca"); }

const char* const SEM_EMPRESA = "Empresa não identificada";
const char* const SEM_EMPRESA_SUBIDA = "Empresa não identificada para registro de subida";

std::string now_text(const char* format) { return time_utils::format_local(format); }

// True on the hosted server when no company resolves: nothing may then fall back
// to a file shared by every company.
bool without_company_on_server(const config::CompanyArg& company_id) {
    if (!config::is_server_mode()) return false;
    auto cid = config::_resolve_company_id(company_id);
    return !cid || text::trim(*cid).empty();
}

using OptionalGetter = std::optional<fs::path> (*)(const config::CompanyArg&);

// A company file from a getter that answers nothing without a company; an unsafe
// company id is an error too.
std::optional<fs::path> company_file(OptionalGetter getter, const config::CompanyArg& company_id) {
    try {
        return getter(company_id);
    } catch (const std::exception& e) {
        log()->warn("Empresa inválida: {}", e.what());
        return std::nullopt;
    }
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error; a path that cannot be checked
    // counts as missing.
    return fs::exists(p, ec);
}

// The file as a table, or a table with `columns` when it is missing or empty.
std::optional<TextTable> read_or_start(const fs::path& path, const std::vector<std::string>& columns,
                                       std::string& error) {
    if (!file_exists(path)) return TextTable(columns);
    auto read = database::safe_read_csv(path);
    // A read failure goes out as an error and not as an empty table: starting afresh here would
    // let the caller overwrite a file that still holds rows.
    if (!read) {
        error = read.error;
        return std::nullopt;
    }
    if (read.table.column_count() == 0) return TextTable(columns);
    return std::move(read.table);
}

TextTable::NamedCells cells_of(const Json& dados) {
    TextTable::NamedCells cells;
    for (auto it = dados.begin(); it != dados.end(); ++it) cells.emplace_back(it.key(), database::cell_text(it.value()));
    return cells;
}

// A change of several files under one hold: each file's bytes are kept before its
// first write, and a failure puts back every file already written.
class FileChange {
public:
    // Call this before the write it protects. Destroying the object restores nothing, so a caller
    // that fails after a write has to call `restore_all` itself.
    bool snapshot(const fs::path& path, std::string& error) {
        auto snap = database::snapshot_file(path, &error);
        if (!snap) return false;
        snapshots_.push_back(std::move(*snap));
        return true;
    }
    void restore_all() {
        // Goes from the newest snapshot back to the first. A file that cannot be restored is
        // logged and the loop goes on, so the others are still put back.
        for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
            auto r = database::restore_file(*it);
            if (!r.ok) log()->error("Não foi possível restaurar {}: {}", it->path.string(), r.message);
        }
    }

private:
    std::vector<database::FileSnapshot> snapshots_;
};

// ---- goal ----

std::string meta_key(std::string_view species) {
    std::string s = text::lower(text::trim(species));
    // Whatever is not one of the four pig spellings is BOVINO, blank text included: "Suinos" gives
    // SUINO, "ovino" gives BOVINO.
    return (s == "suíno" || s == "suino" || s == "suínos" || s == "suinos") ? "SUINO" : "BOVINO";
}

// A goal as a whole number: absent, null and empty text are 0; decimals are cut.
// Throws for a text that is not a whole number (a goal file written by hand).
long long whole_goal(const Json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound of 9.2e18 stays below the largest long long, about 9.223e18, because
        // converting a larger double is undefined. Infinity and NaN are refused for the same
        // reason. Within the range 12.9 becomes 12 and -12.9 becomes -12.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("meta inválida");
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (s.empty()) return 0;
        if (auto n = text::parse_int(s)) return *n;
        throw std::invalid_argument("meta inválida: '" + s + "'");
    }
    throw std::invalid_argument("meta inválida: " + json_utils::dumps(v));
}

long long goal_of_object(const Json& obj) {
    auto it = obj.find("meta");
    return it == obj.end() ? 0 : whole_goal(*it);
}

long long read_goal(const std::optional<std::string>& species, const config::CompanyArg& company_id) {
    if (without_company_on_server(company_id)) return 0;
    const fs::path path = config::get_company_meta_path(company_id);
    if (!file_exists(path)) return 0;
    auto read = json_utils::read_file(path);
    // An unreadable file throws, so the public readers can pass the cause to the log helper before
    // they answer 0; a missing file is a plain 0.
    if (!read) throw std::runtime_error("arquivo de meta ilegível: " + path.string());
    const Json data = read->is_object() ? *read : Json::object();
    std::vector<std::string> names;
    if (species) {
        auto key = data.find(meta_key(*species));
        // The object that `set_daily_total` stores under the fixed key wins over other spellings:
        // for "suíno", {"SUINO": {"meta": 80}, "suíno": 50} gives 80.
        if (key != data.end() && key->is_object()) return goal_of_object(*key);
        names = {*species, text::upper(*species), text::lower(*species)};
        if (text::lower(*species) == "suíno") names.insert(names.end(), {"SUINO", "Suino", "suino"});
    } else {
        names = {"BOVINO", "Bovino", "bovino"};
    }
    std::vector<const Json*> found;
    for (const auto& n : names)
        if (auto it = data.find(n); it != data.end()) found.push_back(&*it);
    // An object beats a plain value even when the plain value's key comes earlier in `names`. With
    // no species given, "BOVINO": 30 beside "bovino": {"meta": 45} gives 45. Only when no object
    // is found does the first plain value count.
    for (const Json* v : found)
        if (v->is_object()) return goal_of_object(*v);
    if (found.empty()) return 0;
    try {
        // A plain value that is no whole number is 0 here, whereas a bad "meta" inside an object
        // throws to the caller.
        return whole_goal(*found.front());
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- today's scale total ----

std::string row_species(const TextTable& t, std::size_t r, std::optional<std::size_t> especie_acc,
                        std::optional<std::size_t> especie_plain) {
    std::string s(especie_acc ? t.cell(r, *especie_acc) : std::string_view());
    // The plain column fills in only where the accented one is absent or its cell is empty, so a
    // file with both headers is decided row by row.
    if (s.empty() && especie_plain) s = t.cell(r, *especie_plain);
    return text::upper(s);
}

long long read_total(const std::optional<std::string>& species, const config::CompanyArg& company_id) {
    auto day = company_file(config::get_company_balanca_session_path, company_id);
    auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
    TextTable table;
    if (day && file_exists(*day)) {
        // The day's file is used only if it has rows; when it is missing, unreadable or empty, the
        // entry file takes its place. The two are not added together, since a weighing is written
        // to both and would count twice.
        if (auto r = database::safe_read_csv(*day); r.ok && !r.table.empty()) table = std::move(r.table);
    }
    if (table.empty() && entry && file_exists(*entry)) {
        if (auto r = database::safe_read_csv(*entry); r.ok) table = std::move(r.table);
    }
    auto data_col = table.column_index("DATA");
    if (table.empty() || !data_col) return 0;

    // Dates are compared as text, so DATA must have exactly this form, with a two-digit day and
    // month; a day written without its leading zero does not match.
    const std::string today = now_text("%d/%m/%Y");
    auto especie_acc = table.column_index("ESPÉCIE");
    auto especie_plain = table.column_index("ESPECIE");
    // When the file has neither species column the filter is off, and today's rows count whatever
    // species was asked for.
    const bool filter = species && (especie_acc || especie_plain);
    std::set<std::string> accepted;
    if (filter) {
        std::string want = text::upper(*species);
        accepted.insert(want);
        if (want == "SUÍNO") accepted.insert("SUINO");
    }
    auto total_col = table.column_index("TOTAL");
    double sum = 0;
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        if (table.cell(r, *data_col) != today) continue;
        if (filter && !accepted.count(row_species(table, r, especie_acc, especie_plain))) continue;
        if (!total_col) continue;
        auto v = text::parse_double(table.cell(r, *total_col));
        // A cell that does not parse adds nothing. Infinite and NaN values are left out too, as a
        // single one would spoil the whole sum.
        if (v && std::isfinite(*v)) sum += *v;
    }
    // A typed number beyond the whole numbers' range counts as the largest one
    // (converting it as it is would be undefined).
    constexpr double limit = 9223372036854775807.0;  // 2^63
    // Equality is included because the limit is one above the largest long long, so a sum equal to
    // it can no longer be converted.
    if (sum >= limit) return std::numeric_limits<long long>::max();
    if (sum <= -limit) return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(sum));
}

// ---- scale rows ----

// The file's columns when a row of these cells can go at its end as it stands:
// the file has a header line in UTF-8 without a byte-order mark (rows appended
// to a file of another encoding would read back garbled) that names every cell.
std::optional<std::vector<std::string>> append_columns(const fs::path& path, const TextTable::NamedCells& cells) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Only the first 64 KiB are searched for the end of the header. A longer header, or a file
    // without a newline, is left to the full rewrite.
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const auto line_end = head.find('\n');
    if (line_end == std::string::npos) return std::nullopt;
    head.resize(line_end);
    if (head.rfind("\xEF\xBB\xBF", 0) == 0 || !text::is_valid_utf8(head)) return std::nullopt;
    auto read = database::safe_read_csv(path, {.max_rows = 0});
    if (!read || read.table.column_count() == 0) return std::nullopt;
    for (const auto& [name, value] : cells)
        if (!read.table.has_column(name)) return std::nullopt;
    return read.table.columns();
}

TextTable one_row(std::vector<std::string> columns, const TextTable::NamedCells& cells) {
    TextTable t(std::move(columns));
    t.add_named_row(cells);
    return t;
}

// The common case of a scale write: both files exist and already have every
// column of the row, so the row goes at the end of each (one write each, forced
// to disk) instead of rewriting both files. A failure on the day's file cuts the
// entry file back to its size before, so both files change or neither.
std::optional<OpResult> append_in_place(const fs::path& entry, const fs::path& day,
                                        const TextTable::NamedCells& cells) {
    // An empty optional means that this way does not apply and the caller must rewrite the files;
    // a result, even a failure, is final. The caller has to hold the CSV lock, so that the headers
    // and the size read here still hold when the rows are written. Both files are checked before
    // either is touched.
    auto entry_columns = append_columns(entry, cells);
    if (!entry_columns) return std::nullopt;
    auto day_columns = append_columns(day, cells);
    if (!day_columns) return std::nullopt;
    std::error_code ec;
    // The size before the append is all that is needed to undo it: if a file of 5000 bytes grows
    // to 5120, cutting it back to 5000 removes just the new row.
    const auto entry_size = fs::file_size(entry, ec);
    if (ec) return std::nullopt;
    if (auto w = database::append_csv_rows(entry, one_row(std::move(*entry_columns), cells)); !w.ok) return w;
    if (auto w = database::append_csv_rows(day, one_row(std::move(*day_columns), cells)); !w.ok) {
        log()->warn("Erro ao salvar Session File: {}", w.message);
        fs::resize_file(entry, entry_size, ec);
        if (ec) log()->error("Não foi possível desfazer o registro em {}: {}", entry.string(), ec.message());
        return w;
    }
    return OpResult::success();
}

OpResult append_scale_row(const fs::path& entry, const std::optional<fs::path>& day, const Json& dados) {
    if (!dados.is_object()) return OpResult::failure("Dados inválidos para a balança");
    const auto cells = cells_of(dados);
    // Held from the first read to the return. Otherwise two appends could start from the same old
    // content, and the second rewrite would drop the first one's row.
    auto hold = database::csv_lock();
    // Without a day's file the in-place way is not tried and the entry file is rewritten whole.
    if (day)
        if (auto appended = append_in_place(entry, *day, cells)) return *appended;

    std::string error;
    auto entry_table = read_or_start(entry, COLUNAS_BALANCA(), error);
    if (!entry_table) return OpResult::failure(error);
    // Copied before the row is added: a day's file that is missing or empty starts with the entry
    // file's own header and then receives the same cells.
    const std::vector<std::string> entry_columns_before = entry_table->columns();
    entry_table->add_named_row(cells);

    std::optional<TextTable> day_table;
    if (day) {
        // Both tables are complete before the first write, so a day's file that cannot be read
        // leaves the entry file untouched.
        day_table = read_or_start(*day, entry_columns_before, error);
        if (!day_table) {
            log()->warn("Erro ao salvar Session File: {}", error);
            return OpResult::failure(error);
        }
        day_table->add_named_row(cells);
    }

    FileChange change;
    if (!change.snapshot(entry, error)) return OpResult::failure(error);
    if (auto w = database::safe_to_csv(*entry_table, entry); !w.ok) return OpResult::failure(w.message);
    if (day_table) {
        if (auto w = database::safe_to_csv(*day_table, *day); !w.ok) {
            log()->warn("Erro ao salvar Session File: {}", w.message);
            change.restore_all();
            return OpResult::failure(w.message);
        }
    }
    return OpResult::success();
}

// ---- correction ----

// Sets the named cells of row `r`; "TOTAL" follows the sex counts when they were set.
void correct_row(TextTable& table, std::size_t r, const Json& dados) {
    // Keys that name no column of the file are passed over; a correction does not add columns.
    for (auto it = dados.begin(); it != dados.end(); ++it)
        if (auto c = table.column_index(it.key())) table.set_cell(r, *c, database::cell_text(it.value()));
    if (!dados.contains("MACHOS") && !dados.contains("FÊMEAS")) return;
    auto total = table.column_index("TOTAL");
    if (!total) return;
    // A missing column or a blank cell counts as 0, while text that is no whole number gives
    // nothing and leaves TOTAL as it is. MACHOS 12 and FÊMEAS 8 make TOTAL 20, which replaces a
    // TOTAL sent in the same `dados`.
    auto count = [&](std::string_view column) -> std::optional<long long> {
        auto c = table.column_index(column);
        if (!c) return 0;
        const std::string cell = text::trim(std::as_const(table).cell(r, *c));
        if (cell.empty()) return 0;
        return text::parse_int(cell);
    };
    auto machos = count("MACHOS");
    auto femeas = table.has_column("FÊMEAS") ? count("FÊMEAS") : count("FEMEAS");
    if (machos && femeas) table.set_cell(r, *total, std::to_string(*machos + *femeas));
}

// Corrects row `r` of the table read from `path` and writes it back whole; false
// (logged with `what`) when the write fails.
bool write_corrected(TextTable& table, const fs::path& path, std::size_t r, const Json& dados, const char* what) {
    correct_row(table, r, dados);
    if (auto w = database::safe_to_csv(table, path); !w.ok) {
        log()->warn("{}{}", what, w.message);
        return false;
    }
    return true;
}

// The file as a table; nothing (logged with `what`) when it cannot be read.
std::optional<TextTable> read_logged(const fs::path& path, const char* what) {
    auto read = database::safe_read_csv(path);
    if (!read) {
        log()->warn("{}{}", what, read.error);
        return std::nullopt;
    }
    return std::move(read.table);
}

std::string item_text(const Json& item, const char* key, const std::string& fallback = {}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return fallback;
    return database::cell_text(*it);
}

// A lift brings no weights or sex counts, so those cells are "0" and its "quantidade" goes
// straight into TOTAL. The species "SUÍNO" and the caller's date form are the ones `read_total`
// compares, so the row counts in the day's pig total. A "curral" of 4 gives the origin "SUBIDA -
// 4".
TextTable::NamedCells pig_lift_row(const Json& item, const std::string& date, const std::string& time) {
    return {
        {"DATA", date},
        {"HORA", time},
        {"TICKET", ""},
        {"PESO_ENTRADA", "0"},
        {"PESO_SAIDA", "0"},
        {"PESO_LIQUIDO", "0"},
        {"PLACA", ""},
        {"MOTORISTA", ""},
        {"FORNECEDOR", item_text(item, "p_destino")},
        {"PRODUTO", ""},
        {"OBSERVACOES", item_text(item, "observacao")},
        {"FERRO", item_text(item, "ferro")},
        {"ESPÉCIE", "SUÍNO"},
        {"MACHOS", "0"},
        {"FÊMEAS", "0"},
        {"TOTAL", item_text(item, "quantidade", "0")},
        {"ORIGEM", "SUBIDA - " + item_text(item, "curral")},
        {"LOTE_FECHADO", ""},
    };
}

}  // namespace

// This order becomes the header of a new entry file. The list is built once and lives until the
// program ends, so callers may keep the reference.
const std::vector<std::string>& COLUNAS_BALANCA() {
    static const std::vector<std::string> cols = {
        "DATA",       "HORA",        "TICKET", "PESO_ENTRADA", "PESO_SAIDA", "PESO_LIQUIDO",
        "PLACA",      "MOTORISTA",   "FORNECEDOR", "PRODUTO",  "OBSERVACOES", "FERRO",
        "ESPÉCIE",    "MACHOS",      "FÊMEAS", "TOTAL",        "ORIGEM",     "LOTE_FECHADO"};
    return cols;
}

TotalDiario get_daily_total(const std::optional<std::string>& species, const config::CompanyArg& company_id) {
    TotalDiario out;
    // Goal and total have separate try blocks: a broken goal file gives a goal of 0 but leaves the
    // total intact, and the other way round.
    try {
        out.meta = read_goal(species, company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        out.meta = 0;
    }
    try {
        out.realizado = read_total(species, company_id);
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler realizado da sessão: {}", e.what());
        out.realizado = 0;
    }
    return out;
}

long long get_daily_goal(const std::optional<std::string>& species, const config::CompanyArg& company_id) {
    try {
        return read_goal(species, company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return 0;
    }
}

OpResult set_daily_total(const Json& value, const std::string& species, const config::CompanyArg& company_id) {
    if (without_company_on_server(company_id)) return OpResult::failure(SEM_EMPRESA);
    const std::string key = meta_key(species);
    // Null and blank text remove the goal, while a 0 is stored as a goal of 0.
    const bool remove = value.is_null() || (value.is_string() && text::trim(value.get<std::string>()).empty());
    long long goal = 0;
    if (!remove) {
        // Booleans are refused here, although `whole_goal` would turn them into 0 or 1. Text is
        // trimmed first, so " 120 " is stored as 120.
        bool ok = value.is_number() || value.is_string();
        if (ok) {
            try {
                goal = whole_goal(value.is_string() ? Json(text::trim(value.get<std::string>())) : value);
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (!ok) return OpResult::failure("Valor de meta inválido: " + database::cell_text(value));
    }
    auto written = database::_update_meta_json(
        [&](Json& data) {
            if (remove) {
                // Removal clears the fixed key and its other spellings, because `read_goal` falls
                // back to those and the removed goal would come back. Setting a goal replaces only
                // the fixed key, which `read_goal` looks at first.
                const std::set<std::string> names = key == "SUINO"
                                                        ? std::set<std::string>{"suíno", "suino", "suínos", "suinos"}
                                                        : std::set<std::string>{"bovino", "bovinos"};
                for (auto it = data.begin(); it != data.end();) {
                    // erase answers the next position, so only the other branch may step forward.
                    if (names.count(text::lower(it.key()))) it = data.erase(it);
                    else ++it;
                }
            } else {
                data[key] = Json{{"meta", goal},
                                 {"date", now_text("%Y-%m-%d")},
                                 {"timestamp", now_text("%Y-%m-%d %H:%M:%S")}};
            }
        },
        company_id, /*ensure_ascii=*/true);
    if (!written.ok) return OpResult::failure(written.message);
    return OpResult::success(remove ? "Meta removida" : "Meta atualizada");
}

OpResult adicionar_balanca_entrada(const Json& dados, const config::CompanyArg& company_id) {
    auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
    auto day = company_file(config::get_company_balanca_session_path, company_id);
    // Both paths must resolve before anything is written, as one weighing belongs in both files.
    if (!entry || !day) return OpResult::failure(SEM_EMPRESA);
    auto r = append_scale_row(*entry, day, dados);
    if (!r.ok) return r;
    return OpResult::success("Registro adicionado à Balança");
}

OpResult corrigir_balanca_entrada(long long index, const Json& dados, const config::CompanyArg& company_id) {
    const OpResult not_found = OpResult::failure("Registro não encontrado para atualização");
    if (!dados.is_object() || dados.empty()) return OpResult::failure("Dados inválidos");
    auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
    auto day = company_file(config::get_company_balanca_session_path, company_id);
    if (!entry || !day) return OpResult::failure(SEM_EMPRESA);
    if (index < 0) return not_found;

    // One hold from the reads to the writes: a row appended meanwhile by a phone or
    // the desktop would otherwise be lost, or shift the addressed row.
    auto hold = database::csv_lock();
    constexpr const char* kSession = "Erro update session: ";
    constexpr const char* kHistory = "Erro update history: ";
    std::optional<TextTable> permanent;
    if (file_exists(*entry)) {
        permanent = read_logged(*entry, kHistory);
        // Without its row count an index could name the wrong row of the day's file.
        if (!permanent) return not_found;
    }
    // The index runs through the entry file's rows and then on into the day's file. With 10 entry
    // rows, index 3 is entry row 3 and index 12 is row 2 of the day's file, counted from 0.
    // Without an entry file `n` is 0 and the index names a row of the day's file directly.
    const std::size_t n = permanent ? permanent->row_count() : 0;
    const auto at = static_cast<std::size_t>(index);
    bool done = false;
    if (at < n) {
        done = write_corrected(*permanent, *entry, at, dados, kHistory);
    } else if (file_exists(*day)) {
        // In this branch `at` is not below `n`, so the unsigned subtraction cannot wrap.
        if (auto session = read_logged(*day, kSession); session && at - n < session->row_count())
            done = write_corrected(*session, *day, at - n, dados, kSession);
    }
    return done ? OpResult::success("Registro atualizado") : not_found;
}

OpResult adicionar_balanca_visualizador(const Json& dados, const config::CompanyArg& company_id) {
    // Checked before the path is asked for: this getter answers a plain path and not an optional,
    // so its result could not show that the company is missing.
    if (without_company_on_server(company_id)) return OpResult::failure(SEM_EMPRESA);
    fs::path web;
    try {
        web = config::get_company_balanca_entrada_web_path(company_id);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    auto r = append_scale_row(web, std::nullopt, dados);
    if (!r.ok) return r;
    return OpResult::success("Registro adicionado ao Visualizador");
}

OpResult registrar_subida_batch(const Json& items, const config::CompanyArg& company_id) {
    auto entry = company_file(config::get_company_balanca_entrada_path, company_id);
    auto day = company_file(config::get_company_balanca_session_path, company_id);
    auto cache = company_file(config::get_company_subida_cache_path, company_id);
    if (!entry || !day || !cache) return OpResult::failure(SEM_EMPRESA_SUBIDA);
    if (!items.is_array()) return OpResult::failure("Lista de itens de subida inválida");
    // The whole list is checked before the lock is taken and a file is read; one item that is no
    // object refuses the batch.
    for (const auto& item : items)
        if (!item.is_object()) return OpResult::failure("Item de subida inválido: " + json_utils::dumps(item));

    auto hold = database::csv_lock();
    std::string error;
    auto entry_table = read_or_start(*entry, COLUNAS_BALANCA(), error);
    if (!entry_table) return OpResult::failure(error);
    auto cache_table = read_or_start(*cache, {}, error);
    if (!cache_table) return OpResult::failure(error);

    const std::string date = now_text("%d/%m/%Y");
    const std::string time = now_text("%H:%M:%S");
    std::vector<TextTable::NamedCells> rows;
    std::set<std::string> ids;
    for (const auto& item : items) {
        rows.push_back(pig_lift_row(item, date, time));
        // Ids are compared as text, so the number 7 in an item matches a cache cell "7". An item
        // without an id is still recorded but takes no row out of the cache.
        if (auto it = item.find("id"); it != item.end() && !it->is_null()) ids.insert(database::cell_text(*it));
    }

    std::optional<TextTable> day_table;
    // An empty batch has no rows and no ids, so none of the three files is written and the success
    // message counts 0.
    if (!rows.empty()) {
        for (const auto& r : rows) entry_table->add_named_row(r);
        day_table = read_or_start(*day, entry_table->columns(), error);
        if (!day_table) {
            log()->warn("Erro ao salvar Session File (Batch): {}", error);
            return OpResult::failure(error);
        }
        for (const auto& r : rows) day_table->add_named_row(r);
    }
    bool cache_changed = false;
    auto id_col = cache_table->column_index("id");
    if (!cache_table->empty() && id_col && !ids.empty()) {
        std::vector<std::size_t> gone;
        // Positions are collected first and dropped in one call, because dropping a row inside the
        // loop would shift the ones after it.
        for (std::size_t r = 0; r < cache_table->row_count(); ++r)
            if (ids.count(std::string(std::as_const(*cache_table).cell(r, *id_col)))) gone.push_back(r);
        cache_table->drop_rows(std::move(gone));
        cache_changed = true;
    }

    // The cache is written last, so a lift leaves it only after both scale files hold its row. If
    // that last write fails, the scale files are put back, and the batch can be sent again without
    // counting twice.
    FileChange change;
    if (day_table) {
        if (!change.snapshot(*entry, error)) return OpResult::failure(error);
        if (auto w = database::safe_to_csv(*entry_table, *entry); !w.ok) return OpResult::failure(w.message);
        if (!change.snapshot(*day, error)) {
            change.restore_all();
            return OpResult::failure(error);
        }
        if (auto w = database::safe_to_csv(*day_table, *day); !w.ok) {
            log()->warn("Erro ao salvar Session File (Batch): {}", w.message);
            change.restore_all();
            return OpResult::failure(w.message);
        }
    }
    if (cache_changed) {
        if (!change.snapshot(*cache, error)) {
            change.restore_all();
            return OpResult::failure(error);
        }
        if (auto w = database::safe_to_csv(*cache_table, *cache); !w.ok) {
            change.restore_all();
            return OpResult::failure(w.message);
        }
    }
    return OpResult::success(std::to_string(items.size()) + " registros movidos com sucesso.");
}

text_table::ReadResult ler_subida_cache(const config::CompanyArg& company_id) {
    auto cache = company_file(config::get_company_subida_cache_path, company_id);
    // No company or no file is an empty cache and not an error; a file that is there but cannot be
    // read keeps its error in the result.
    if (!cache || !file_exists(*cache)) return text_table::ReadResult{true, {}, {}};
    return database::safe_read_csv(*cache);
}

OpResult salvar_subida_cache(const TextTable& table, const config::CompanyArg& company_id) {
    auto cache = company_file(config::get_company_subida_cache_path, company_id);
    if (!cache) return OpResult::failure(SEM_EMPRESA);
    TextTable copy = table;
    // Rows are numbered only when the table has no "id" column: three rows get 0, 1 and 2, and ids
    // already there are kept. `registrar_subida_batch` finds the cache rows to drop by this
    // column. The numbering is done on a copy, so the caller's table stays unchanged.
    if (!copy.has_column("id")) {
        std::size_t c = copy.add_column("id");
        for (std::size_t r = 0; r < copy.row_count(); ++r) copy.cell(r, c) = std::to_string(r);
    }
    if (auto w = database::safe_to_csv(copy, *cache); !w.ok) return OpResult::failure(w.message);
    return OpResult::success("Cache salvo com sucesso");
}

}  // namespace db_balanca
