/*
 * Keeps the records as rows of CSV files, one per species beside a general file and the day's
 * scale file, and joins them into one view for reading. The view stamps each row with its file
 * name and position, and ids built from these two lead updates and deletes back to the row. A
 * change reads the file, edits it and writes it back under one hold of `csv_lock`, because a
 * position means something only while no other writer moves the rows. After the write come the
 * follow-up steps: the internal copy for saves, the autocomplete lists for saves and updates, and
 * the push request. Failures of these steps are logged and leave the result of the write as it is.
 */
#include "store/records/db_curral.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/config/company_context.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "store/places/db_autocomplete.hpp"

namespace db_curral {

namespace {

auto log() { return logging_config::get_logger("db_curral"); }

constexpr const char* TS_MODIFICACAO = "TIMESTAMP_MODIFICACAO";
constexpr const char* TS_GTA = "TIMESTAMP_GTA";
constexpr const char* COL_GTA = "G.T.A.";
// The push delay after updates, deletes and clears; saves pass the configured
// RENDER_PUSH_DELAY_SECONDS instead.
constexpr double PUSH_APOS_ALTERACAO = 0.5;

constexpr const char* SALVO = "Registro salvo com sucesso";
constexpr const char* ATUALIZADO = "Registro atualizado com sucesso";
constexpr const char* INDICE_INVALIDO = "Índice inválido ou arquivo vazio";
constexpr const char* REGISTRO_INVALIDO = "Registro inválido: esperado um objeto de colunas e valores";
// Writing, finding and cleaning up the copies all rely on this prefix: `cleanup_internal_copies`
// deletes any regular .csv file of the data folder whose name starts with it.
constexpr std::string_view PREFIXO_COPIA = "internal_copy_";

std::string now_text() { return time_utils::format_local("%Y-%m-%d %H:%M:%S"); }

// A blank text counts as not given, so a caller may pass an empty species to mean "no species".
bool given(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }
bool given(const std::optional<fs::path>& p) { return p && !p->empty(); }

// A path that cannot be examined counts as missing; the error code form keeps this from throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Tells a file with content from one that is missing or has zero bytes; both of the latter are
// treated as a file still to be started.
bool file_has_bytes(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

// The form in which two paths of one file compare equal.
std::string same_file_key(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    // Makes "dados/../dados/a.csv" and "dados/a.csv" the same key. The comparison is made on the
    // text of the path, so links are not followed.
    return (ec ? p : a).lexically_normal().string();
}

// One file-name segment that stays in its folder: no separator, no drive colon,
// no control character, not "." or "..".
bool is_safe_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// True when `file` lies directly in `folder`.
bool directly_in(const fs::path& file, const fs::path& folder) {
    // The added "x" makes a folder written with a trailing separator and one without it give the
    // same parent.
    return file.lexically_normal().parent_path() == (folder / "x").lexically_normal().parent_path();
}

// ---- files of a company ----

bool named_company(const config::CompanyArg& company_id) { return company_id && !text::trim(*company_id).empty(); }

// A named company has priority. On the hosted server, a call without one uses the current company
// and answers nothing if there is none, so it does not fall back to the program's own global file;
// elsewhere that file is the default.
std::optional<fs::path> global_file(const config::CompanyArg& company_id) {
    if (named_company(company_id)) return config::get_company_data_dir(company_id) / std::string(ARQUIVO_GERAL);
    if (config::is_server_mode()) {
        auto cid = config::_resolve_company_id(std::nullopt);
        if (!cid || text::trim(*cid).empty()) return std::nullopt;
        return config::get_company_data_dir(cid) / std::string(ARQUIVO_GERAL);
    }
    return config::globals().ARQUIVO_CSV;
}

// Throws config::InvalidCompanyId for an id that is not a safe one.
std::optional<fs::path> species_file(std::string_view species, const config::CompanyArg& company_id) {
    // A blank species means the global file, not an error.
    if (text::trim(species).empty()) return global_file(company_id);
    if (named_company(company_id)) return config::get_company_csv_path(species, company_id);
    return config::get_csv_path(species);
}

// Follows the same order as `global_file`: the named company, then the hosted server's session
// path, then the program's own session file.
std::optional<fs::path> scale_day_file(const config::CompanyArg& company_id) {
    if (named_company(company_id))
        return config::get_company_data_dir(company_id) / std::string(ARQUIVO_SESSAO_BALANCA);
    if (config::is_server_mode()) return config::get_company_balanca_session_path();
    return config::globals().BALANCA_SESSION_FILE;
}

// The record's species: "ESPÉCIE", else "ESPECIE", trimmed; "" when neither is filled.
std::string record_species(const Json& dados) {
    // The accented key is tried first, but a blank value there does not end the search:
    // {"ESPÉCIE": " ", "ESPECIE": "Bovino"} gives "Bovino".
    for (const char* key : {"ESPÉCIE", "ESPECIE"}) {
        auto it = dados.find(key);
        if (it == dados.end()) continue;
        std::string s = text::trim(database::cell_text(*it));
        if (!s.empty()) return s;
    }
    return "";
}

// caminho; the file of species; the file of the record's species (when the record
// is consulted); the global file.
std::optional<fs::path> default_file(const RecordTarget& t, const Json* dados) {
    if (given(t.caminho)) return t.caminho;
    if (given(t.species)) return species_file(*t.species, t.company_id);
    // Callers that have no record, such as the deletes, pass null here and go straight to the
    // global file.
    if (dados) {
        std::string sp = record_species(*dados);
        if (!sp.empty()) return species_file(sp, t.company_id);
    }
    return global_file(t.company_id);
}

// ---- ids ----

std::optional<long long> whole_number(std::string_view s) { return text::parse_int(s); }

// Parses ids for one company; the company's record file names are listed once.
class IdResolver {
public:
    explicit IdResolver(config::CompanyArg company_id) : company_id_(std::move(company_id)) {}

    // Accepts a bare row number ("12") or "file|row", where anything after a second bar is
    // ignored: "geral.csv|12|x" has file "geral.csv" and row 12. An id that cannot be understood
    // gives a result without a row, which callers must test before using the path.
    ParsedId parse(const RecordIndex& index) {
        if (!index.addressable()) return {};
        const std::string& s = index.text();
        const auto bar = s.find('|');
        // A bare number carries no path; the caller chooses the file from its target.
        if (bar == std::string::npos) return ParsedId{std::nullopt, whole_number(s)};
        const std::string file = s.substr(0, bar);
        const auto next = s.find('|', bar + 1);
        const std::string row_text = s.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
        auto row = whole_number(row_text);
        // The range of the row is not checked here, since the number of rows is known only once
        // the file has been read under the lock.
        if (!row || !is_safe_segment(file)) return {};
        try {
            // The name must be one of the company's record files, so an id cannot reach some other
            // file of the data folder.
            if (!record_files().contains(file)) return {};
            return ParsedId{config::get_company_data_dir(company_id_) / file, row};
        } catch (const config::InvalidCompanyId&) {
            return {};
        }
    }

private:
    // Filled at the first id that names a file. Bare numbers therefore do not load the species
    // list, and a batch loads it once.
    const std::set<std::string, std::less<>>& record_files() {
        if (!names_) {
            names_.emplace();
            for (const auto& sp : config::load_species(company_id_)) names_->insert(config::record_file_name(sp));
            names_->insert(std::string(ARQUIVO_GERAL));
            names_->insert(std::string(ARQUIVO_SESSAO_BALANCA));
        }
        return *names_;
    }

    config::CompanyArg company_id_;
    std::optional<std::set<std::string, std::less<>>> names_;
};

// ---- the view ----

const std::vector<std::pair<std::string_view, std::string_view>>& display_names() {
    static const std::vector<std::pair<std::string_view, std::string_view>> m = {
        {"ESPECIE", "ESPÉCIE"},
        {"FEMEAS", "FÊMEAS"},
        {"G_T_A", "G.T.A."},
        {"MUNICIPIO_ORIGEM", "MUNICÍPIO (ORIGEM)"},
        {"PROP_ORIGEM", "PROP. (ORIGEM)"},
        {"PROP_DESTINO", "PROP. (DESTINO)"},
        {"OBSERVACOES", "OBSERVAÇÕES"},
    };
    return m;
}

// Names outside the table stay in their normalised form, such as NOME_DA_FAZENDA; code that looks
// up columns of a display view must ask for that form.
std::string display_name(std::string name) {
    for (const auto& [view, shown] : display_names())
        if (name == view) return std::string(shown);
    return name;
}

// Column names of one table in view form: normalised (display names when asked),
// the first of a repeated name kept. Answers the kept source columns.
std::vector<std::size_t> view_columns(const std::vector<std::string>& raw, bool ui_format,
                                      std::vector<std::string>& names) {
    std::vector<std::size_t> kept;
    std::unordered_set<std::string> seen;
    for (std::size_t c = 0; c < raw.size(); ++c) {
        // Repeats are judged on the normalised name, before the display name is applied, so
        // "ESPÉCIE" and "Especie" in one file are the same column and the later one is dropped.
        std::string n = normalize_col_name(raw[c]);
        if (!seen.insert(n).second) continue;
        names.push_back(ui_format ? display_name(std::move(n)) : std::move(n));
        kept.push_back(c);
    }
    return kept;
}

// One file of the view: its table as read, the columns it keeps under their view
// names, and the rows it shows (all of them unless filtered).
struct ViewPart {
    TextTable raw;
    std::string source;
    std::vector<std::size_t> kept;
    std::vector<std::string> names;
    std::optional<std::vector<std::size_t>> rows;
};

ViewPart make_part(TextTable&& raw, std::string source, bool ui_format) {
    ViewPart part{std::move(raw), std::move(source), {}, {}, std::nullopt};
    // `names` must be filled from the columns of `part.raw`, since the parameter was already moved
    // from. The two names added next make `names` two entries longer than `kept`; a loop over both
    // has to stop at the size of `kept`.
    part.kept = view_columns(part.raw.columns(), ui_format, part.names);
    part.names.emplace_back(COL_SOURCE_FILE);
    part.names.emplace_back(COL_ORIGINAL_IDX);
    return part;
}

// Case, outer spaces and accents do not count when two species are compared.
std::string species_compare_key(std::string_view s) { return text::remove_accents(text::trim(text::upper(s))); }

// Keeps the scale rows of the species; none when the file has no species column.
void keep_species_rows(ViewPart& part, const std::string& species) {
    // Starts empty and is stored even if no species column is found, which hides all the rows. An
    // absent list would mean the opposite: show everything.
    std::vector<std::size_t> rows;
    for (std::size_t k = 0; k < part.kept.size(); ++k) {
        const std::string& name = part.names[k];
        // Both spellings are needed because the part may carry view names or display names.
        if (name != "ESPECIE" && name != "ESPÉCIE") continue;
        const std::string wanted = species_compare_key(species);
        for (std::size_t r = 0; r < part.raw.row_count(); ++r)
            if (species_compare_key(part.raw.cell(r, part.kept[k])) == wanted) rows.push_back(r);
        break;
    }
    part.rows = std::move(rows);
}

// An absent filter means all the rows, while an empty one means none.
std::size_t shown_rows(const ViewPart& p) { return p.rows ? p.rows->size() : p.raw.row_count(); }

// The view's columns for a file: its kept columns under their view names, then
// `_SOURCE_FILE` and `_ORIGINAL_IDX`, each added to the view when it lacks it (so
// the view's columns are the union in order of first appearance). Answers the
// view column of each column of the file (npos: dropped).
struct ViewTargets {
    std::vector<std::size_t> of_column;
    std::size_t source_at = 0, index_at = 0;
};

ViewTargets add_view_columns(TextTable& out, const std::vector<std::string>& file_columns, bool ui_format) {
    std::vector<std::string> names;
    const std::vector<std::size_t> kept = view_columns(file_columns, ui_format, names);
    ViewTargets t;
    // Columns not kept stay at npos, so their cells are left out when the rows are taken into the
    // view.
    t.of_column.assign(file_columns.size(), TextTable::npos);
    for (std::size_t k = 0; k < kept.size(); ++k) t.of_column[kept[k]] = out.add_column(names[k]);
    // A file's own column cannot collide with these two names, because normalised names have no
    // leading underscore.
    t.source_at = out.add_column(std::string(COL_SOURCE_FILE));
    t.index_at = out.add_column(std::string(COL_ORIGINAL_IDX));
    return t;
}

// The file name once for the new rows, and each row's position in its file as a
// short text of the view.
void stamp_rows(TextTable& out, const ViewTargets& t, std::size_t first, const std::string& source,
                const std::vector<std::size_t>* positions) {
    // The rows must already be in the view: everything from `first` to the end is taken as coming
    // from this one source.
    const std::size_t added = out.row_count() - first;
    out.fill_cells(t.source_at, first, first + added, source);
    // Room enough for the 20 digits of the largest 64-bit number.
    char digits[24];
    for (std::size_t k = 0; k < added; ++k) {
        // A filtered row keeps its position in the file, not in the view: with positions {3, 7}
        // the two rows are stamped "3" and "7". Updates and deletes address the file by this
        // number.
        const std::size_t r = positions ? (*positions)[k] : k;
        const auto end = std::to_chars(digits, digits + sizeof digits, r).ptr;
        out.set_cell(first + k, t.index_at, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
}

// A file read on its own appended to the view; its cells are taken over without
// copying their text.
void append_part(TextTable& out, ViewPart& p, bool ui_format) {
    // The columns are added before `take_rows`, which moves the table away and needs the map they
    // produce.
    const ViewTargets t = add_view_columns(out, p.raw.columns(), ui_format);
    const std::size_t first = out.take_rows(std::move(p.raw), t.of_column, p.rows ? &*p.rows : nullptr);
    stamp_rows(out, t, first, p.source, p.rows ? &*p.rows : nullptr);
}

// A record file read straight into the view. False when it cannot be read.
bool read_into_view(TextTable& out, const fs::path& path, bool ui_format) {
    ViewTargets targets;
    // Called once the header is known, so the cells can go straight to their view columns;
    // `targets` is kept outside because the stamping needs it after the read.
    text_table::ParseInto into{&out, [&](const std::vector<std::string>& names) {
                                   targets = add_view_columns(out, names, ui_format);
                                   return targets.of_column;
                               }};
    const std::size_t first = out.row_count();
    const std::string source = path.filename().string();
    auto read = database::safe_read_csv_into(path, into);
    if (read.needs_own_table) {  // a line longer than its header: its extra cells need their own columns
        auto whole = database::safe_read_csv(path);
        if (!whole) {
            log()->warn("Erro ao ler CSV {}: {}", path.string(), whole.error);
            return false;
        }
        // A file without columns has nothing to show and is not a failure.
        if (whole.table.column_count() == 0) return true;
        ViewPart part = make_part(std::move(whole.table), source, ui_format);
        append_part(out, part, ui_format);
        return true;
    }
    if (!read) {
        log()->warn("Erro ao ler CSV {}: {}", path.string(), read.error);
        return false;
    }
    // With no new rows there is nothing to stamp, and `targets` may still hold its default values
    // if the header was not reached.
    if (out.row_count() > first) stamp_rows(out, targets, first, source, nullptr);
    return true;
}

// True when the scale rows join a view of `caminho` alone: it is the file of a
// species of the company's list or the global file.
bool is_main_record_file(const fs::path& caminho, const config::CompanyArg& company_id) {
    try {
        // Paths are compared by key, so a relative path to a species file is recognised as well.
        // An error on the way answers false, and the view is then shown without scale rows.
        const std::string key = same_file_key(caminho);
        if (auto g = global_file(company_id); g && same_file_key(*g) == key) return true;
        for (const auto& sp : config::load_species(company_id))
            if (auto p = species_file(sp, company_id); p && same_file_key(*p) == key) return true;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return false;
}

// ---- writes ----

TextTable::NamedCells cells_of(const Json& dados) {
    // Turns each JSON value into its cell text, in the order in which the record lists its keys.
    TextTable::NamedCells cells;
    cells.reserve(dados.size());
    for (auto it = dados.begin(); it != dados.end(); ++it) cells.emplace_back(it.key(), database::cell_text(it.value()));
    return cells;
}

// Adds the stamps to the record itself, before the columns are chosen, so that they are stored
// like any other value.
void set_save_timestamps(Json& dados) {
    const std::string now = now_text();
    // A modification time brought by the caller is kept. The GTA time below is replaced when it is
    // blank, but is set only if the record has a GTA: without one, no such key is added.
    if (!dados.contains(TS_MODIFICACAO)) dados[TS_MODIFICACAO] = now;
    auto gta = dados.find(COL_GTA);
    if (gta == dados.end() || text::trim(database::cell_text(*gta)).empty()) return;
    auto stamp = dados.find(TS_GTA);
    if (stamp == dados.end() || text::trim(database::cell_text(*stamp)).empty()) dados[TS_GTA] = now;
}

// The data is already on disk when this runs, so an exception is logged and must not turn the
// finished write into a failure.
void request_push(double delay) {
    try {
        database::notify_records_saved(delay);
    } catch (const std::exception& e) {
        log()->debug("Envio ao servidor não agendado: {}", e.what());
    }
}

// Both a failure result and an exception end in the debug log, for the names can still be found in
// the records when the lists are loaded.
void hand_to_lists(const Json& dados, const config::CompanyArg& company_id) {
    try {
        auto r = db_autocomplete::_persist_autocomplete_from_row(dados, company_id);
        if (!r) log()->debug("Listas de autocompletar não atualizadas: {}", r.message);
    } catch (const std::exception& e) {
        log()->debug("Listas de autocompletar não atualizadas: {}", e.what());
    }
}

// The header of a record file as the fast append needs it.
struct FileHeader {
    bool empty = false;                               // missing or zero bytes
    std::optional<std::vector<std::string>> columns;  // nothing: not UTF-8 or unreadable
};

// Reads only the first record from disk (quoted names honoured), as UTF-8.
FileHeader read_header(const fs::path& path) {
    // Reported apart from an unreadable header: an empty file can take the record's own columns,
    // an unreadable one needs the whole rewrite.
    if (!file_has_bytes(path)) return FileHeader{true, std::nullopt};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes;
    char chunk[16384];
    for (;;) {
        in.read(chunk, sizeof chunk);
        const auto n = in.gcount();
        bytes.append(chunk, static_cast<std::size_t>(n));
        // The test runs on all the bytes gathered so far, because a header may be longer than one
        // chunk of 16384 bytes and a quoted name may contain a line break.
        if (auto len = text_table::first_record_length(bytes)) {
            bytes.resize(*len);
            break;
        }
        // The file ended before the first record was closed, as with a header without a line end;
        // the bytes gathered are then taken as the header.
        if (n == 0 || !in) break;
    }
    auto text = text_table::utf8_text(bytes);
    if (!text) return {};
    text_table::ParseOptions header_only;
    // The names are still parsed with no data rows allowed.
    header_only.max_rows = 0;
    auto parsed = text_table::parse(*text, header_only);
    if (!parsed.ok || parsed.table.column_count() == 0) return {};
    return FileHeader{false, parsed.table.columns()};
}

// A record file as it was before an append: its size and modification time.
struct FileMark {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type time{};
};

// Size and time are read one after the other, so the caller should hold the lock for the two to
// describe the same state.
std::optional<FileMark> mark_of(const fs::path& path) {
    std::error_code ec;
    FileMark m{path, fs::file_size(path, ec), {}};
    if (ec) return std::nullopt;
    m.time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return m;
}

std::optional<std::string> read_range(const fs::path& path, std::uintmax_t from, std::uintmax_t to) {
    std::ifstream in(path, std::ios::binary);
    // An end before the start would wrap around in the unsigned subtraction below.
    if (!in || to < from) return std::nullopt;
    std::string out(static_cast<std::size_t>(to - from), '\0');
    in.seekg(static_cast<std::streamoff>(from));
    // A short read is a failure: a partly filled buffer would put zero bytes into the copy.
    if (!in.read(out.data(), static_cast<std::streamsize>(out.size()))) return std::nullopt;
    return out;
}

// After an append to the record file, the same bytes appended to its internal
// copy, when the copy is still what the file was before (same size, the same
// time, which a copy carries, and the same header): the copy then ends exactly as
// a whole copy would, without rewriting it. False when it must be copied whole.
bool append_to_internal_copy(const std::string& species, const config::CompanyArg& company_id, const FileMark& before) {
    const config::CompanyArg company = named_company(company_id) ? company_id : company_context::get_current_company();
    if (!is_safe_segment(species)) return false;
    const fs::path folder = config::get_company_data_dir(company);
    const fs::path target = folder / (std::string(PREFIXO_COPIA) + species + ".csv");
    const auto source = config::get_csv_path(species, company);
    // The save may have gone to a path other than the species' own file, and the copy follows just
    // the latter.
    if (!source || same_file_key(*source) != same_file_key(before.path)) return false;
    auto hold = database::csv_lock();
    const auto copy = mark_of(target);
    // Example: the file had 1000 bytes and now has 1060. A copy of 1000 bytes with the file's
    // earlier time receives bytes 1000 to 1059.
    const auto now = mark_of(before.path);
    if (!copy || !now || copy->size != before.size || copy->time != before.time || now->size < before.size)
        return false;
    // The headers are compared as well, since equal size and time alone do not prove equal
    // columns.
    const FileHeader copy_header = read_header(target);
    const FileHeader source_header = read_header(before.path);
    if (!copy_header.columns || copy_header.columns != source_header.columns) return false;
    const auto added = read_range(before.path, before.size, now->size);
    if (!added) return false;
    {
        // The inner block closes the stream before the time is set below; a later close could
        // write again and change that time.
        std::ofstream out(target, std::ios::binary | std::ios::app);
        if (!out || !out.write(added->data(), static_cast<std::streamsize>(added->size())) || !out.flush())
            return false;
    }
    std::error_code ec;
    // The copy takes the file's new time, which is what lets the next append recognise it as up to
    // date.
    fs::last_write_time(target, now->time, ec);
    const auto after = mark_of(target);
    // A false answer after a partial append does no lasting harm, because the caller then replaces
    // the copy as a whole.
    return !ec && after && after->size == now->size;
}

// The species whose internal copy follows a save of this record.
std::optional<std::string> copy_species_of(const Json& dados, const RecordTarget& t) {
    // Nothing means that no single species is known, and `save_internal_copy_for_apps` then copies
    // the files of the whole species list. A given path without a species ends there too, since
    // the record's own species need not match that file.
    if (given(t.species)) return text::trim(*t.species);
    if (!given(t.caminho))
        if (std::string sp = record_species(dados); !sp.empty()) return sp;
    return std::nullopt;
}

// What follows a saved record: the internal copy (unless the append already
// brought it up to date), the lists, the push.
void after_save(const Json& dados, const RecordTarget& t, bool copy_done = false) {
    const std::optional<std::string> copy_species = copy_species_of(dados, t);
    try {
        // The append path has already extended the copy, so the remaining steps are the lists and
        // the push.
        if (copy_done) {
            hand_to_lists(dados, t.company_id);
            request_push(database::values().RENDER_PUSH_DELAY_SECONDS);
            return;
        }
        OpResult copy = save_internal_copy_for_apps(copy_species, t.company_id);
        // A failed copy is logged and the lists and the push still follow, for the record itself
        // is stored.
        if (!copy) log()->warn("Erro ao salvar cópia interna pós-registro: {}", copy.message);
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar cópia interna pós-registro: {}", e.what());
    }
    hand_to_lists(dados, t.company_id);
    request_push(database::values().RENDER_PUSH_DELAY_SECONDS);
}

// The whole rewrite: the file's rows and the record as its last row.
OpResult rewrite_with_record(const fs::path& path, const Json& dados) {
    // Held from the read to the write; otherwise a row added by another writer in between would be
    // lost.
    auto hold = database::csv_lock();
    TextTable table;
    if (file_has_bytes(path)) {
        auto read = database::safe_read_csv(path);
        // Leaves before any write, so a file that cannot be read is not replaced by one holding
        // just the new record.
        if (!read) return OpResult::failure(read.error);
        table = std::move(read.table);
    }
    // The cells go in by name, so a key that the file lacks becomes a new column.
    table.add_named_row(cells_of(dados));
    return database::safe_to_csv(table, path);
}

// Compares the names exactly as written. A header name missing from the record is no obstacle,
// since the append leaves that cell empty; a record key missing from the header calls for the
// rewrite.
bool holds_every_key(const std::vector<std::string>& header, const Json& dados) {
    std::unordered_set<std::string_view> names(header.begin(), header.end());
    for (auto it = dados.begin(); it != dados.end(); ++it)
        if (!names.contains(it.key())) return false;
    return true;
}

// ---- updates and deletes ----

OpResult update_one(const RecordIndex& index, const Json& dados, const RecordTarget& t, IdResolver& ids) {
    const ParsedId id = ids.parse(index);
    if (!id.row) return OpResult::failure(INDICE_INVALIDO);
    // A file named by the id wins over the target. For a bare number, the record's new values may
    // supply the species that chooses the file.
    const std::optional<fs::path> path = id.path ? id.path : default_file(t, &dados);
    if (!path) return OpResult::failure(std::string(SEM_CAMINHO));
    if (!file_exists(*path)) return OpResult::failure("Arquivo não encontrado");
    {
        // The hold ends before the lists and the push are handled; read, edit and write stay
        // together inside it.
        auto hold = database::csv_lock();
        auto read = database::safe_read_csv(*path);
        if (!read) return OpResult::failure(read.error);
        TextTable& table = read.table;
        // Files without the two stamp columns gain them here, as `set` and the loop below need
        // existing columns to write to.
        table.add_column(TS_MODIFICACAO);
        table.add_column(TS_GTA);
        // Checked on the table just read, because rows may have been deleted since the caller's
        // view was made. The negative test comes before the cast to unsigned.
        if (*id.row < 0 || static_cast<unsigned long long>(*id.row) >= table.row_count())
            return OpResult::failure(INDICE_INVALIDO);
        const auto r = static_cast<std::size_t>(*id.row);
        // Must be read before the loop overwrites the row, or the change of the GTA could not be
        // told.
        const std::string previous_gta = text::trim(table.get(r, COL_GTA));
        // Columns not named in the record keep their cells, and keys without a column in the file
        // are dropped instead of adding one.
        for (auto it = dados.begin(); it != dados.end(); ++it)
            if (auto c = table.column_index(it.key())) table.cell(r, *c) = database::cell_text(it.value());
        // The GTA as the row now holds it: a GTA key in a file without that column
        // stores nothing, so it stamps nothing either.
        const std::string new_gta = text::trim(table.get(r, COL_GTA));
        const std::string now = now_text();
        // The stamp marks when the row first got its GTA: from "" to "123" sets it, from "123" to
        // "456" keeps it, and from "123" to "" clears it.
        if (new_gta.empty()) table.set(r, TS_GTA, "");
        else if (previous_gta.empty()) table.set(r, TS_GTA, now);
        // Comes after the loop, so a modification time sent in the record is replaced by the
        // present one.
        table.set(r, TS_MODIFICACAO, now);
        OpResult written = database::safe_to_csv(table, *path);
        if (!written) return written;
    }
    hand_to_lists(dados, t.company_id);
    request_push(PUSH_APOS_ALTERACAO);
    return OpResult::success(ATUALIZADO);
}

OpResult update_many(const std::vector<RecordIndex>& indices, const Json& dados, const RecordTarget& t) {
    // One resolver serves the whole batch, while each update still reads and writes its file on
    // its own. Updates keep the number of rows, so the later positions stay valid.
    IdResolver ids(t.company_id);
    int done = 0;
    std::vector<std::string> errors;
    for (const auto& index : indices) {
        OpResult r;
        try {
            // The record is tested inside the loop, so a wrong one gives its message once per
            // index.
            r = dados.is_object() ? update_one(index, dados, t, ids) : OpResult::failure(REGISTRO_INVALIDO);
        } catch (const std::exception& e) {
            r = OpResult::failure(e.what());
        }
        if (r.ok) ++done;
        else if (!r.message.empty()) errors.push_back(r.message);
    }
    if (done > 0 && errors.empty())
        return OpResult::success(std::to_string(done) + " registros atualizados com sucesso");
    // A partly successful batch answers success with the errors in its text: 3 ids with one out of
    // range give "2 registros atualizados com sucesso; erros: " and the message.
    if (done > 0)
        return OpResult::success(std::to_string(done) + " registros atualizados com sucesso; erros: " +
                                 text::join(errors, "; "));
    if (errors.empty()) return OpResult::failure("Nenhum registro atualizado");
    return OpResult::failure(text::join(errors, "; "));
}

// Empties one file down to its header line, under the lock.
OpResult clear_to_header(const fs::path& path) {
    // The lock covers the read and the write, so the header written back is the one the file has
    // at that moment.
    auto hold = database::csv_lock();
    database::ReadOptions header_only;
    header_only.max_rows = 0;
    auto read = database::safe_read_csv(path, header_only);
    if (!read) return OpResult::failure(read.error);
    return database::safe_to_csv(read.table.header_only(), path);
}

// Clears the general file first and then each species file. Every failure is collected and the
// work goes on, so a failed result may still leave several files cleared.
OpResult clear_everything(const config::CompanyArg& company_id) {
    const std::optional<fs::path> global = global_file(company_id);
    if (!global) return OpResult::failure(std::string(SEM_CAMINHO));
    std::vector<std::string> cleared, failures;
    if (file_exists(*global)) {
        try {
            OpResult r = clear_to_header(*global);
            if (r) cleared.emplace_back("Geral");
            else failures.push_back("Geral: " + r.message);
        } catch (const std::exception& e) {
            failures.push_back(std::string("Geral: ") + e.what());
        }
    }
    try {
        const std::string global_key = same_file_key(*global);
        for (const auto& sp : config::load_species(company_id)) {
            try {
                auto path = species_file(sp, company_id);
                // Missing files are skipped without an error. The key comparison keeps a species
                // file that is also the general file from being cleared twice.
                if (!path || !file_exists(*path) || same_file_key(*path) == global_key) continue;
                OpResult r = clear_to_header(*path);
                if (r) {
                    cleared.push_back(sp);
                    request_push(PUSH_APOS_ALTERACAO);
                } else {
                    failures.push_back(sp + ": " + r.message);
                }
            } catch (const std::exception& e) {
                failures.push_back(sp + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        failures.push_back(std::string("Erro ao listar espécies: ") + e.what());
    }
    // The names of the files already cleared are part of the message, since those changes are not
    // undone.
    if (!failures.empty())
        return OpResult::failure("Limpeza parcial. Sucesso: " + text::join(cleared, ", ") + ". Erros: " +
                                 text::join(failures, "; "));
    return OpResult::success("Todos os bancos de dados foram limpos com sucesso.");
}

// Names of a copy read back: normalised, a repeated one with ".1", ".2", ...
std::vector<std::string> copy_column_names(const TextTable& raw) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& c : raw.columns()) {
        std::string n = normalize_col_name(c);
        std::string unique = n;
        // "DATA", "data" and "Data" become "DATA", "DATA.1" and "DATA.2". A normalised name holds
        // no dot, so the numbered ones do not clash with a real column.
        for (int k = 1; seen.contains(unique); ++k) unique = n + "." + std::to_string(k);
        seen.insert(unique);
        names.push_back(std::move(unique));
    }
    return names;
}

// Copies the bytes and the modification time over `target` in one replacement.
void copy_file_keeping_time(const fs::path& source, const fs::path& target) {
    // The time has to travel with the bytes: `append_to_internal_copy` recognises an up-to-date
    // copy by it. The failure is thrown so that the callers' handlers report it.
    if (const OpResult r = files::copy_atomic(source, target, /*keep_time=*/true); !r.ok)
        throw std::runtime_error(r.message);
}

bool is_copy_name(const std::string& name, std::string_view prefix) {
    // The 4 is the length of ".csv"; it keeps the prefix and the ending from sharing characters in
    // a short name.
    return name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".csv");
}

}  // namespace

// ---------------------------------------------------------------- names and files

const std::vector<std::string>& COLUNAS_CSV() {
    static const std::vector<std::string> cols = {
        "HORA",           "CURRAL", "FERRO",  "ESPÉCIE",     "MACHOS",        "FÊMEAS",        "TOTAL",
        "MUNICÍPIO (ORIGEM)", "NOME DA FAZENDA", "PROP. (DESTINO)", "PROP. (ORIGEM)", "DATA", "G.T.A.",
        "OBSERVAÇÕES",    "CURRAL_MACHOS", "CURRAL_FEMEAS", "TIMESTAMP_GTA", "MARCA", "TIMESTAMP_MODIFICACAO"};
    return cols;
}

RecordIndex::RecordIndex(const Json& value) {
    // Whole numbers become their digits, so 12 and "12" are the same id.
    if (value.is_string()) text_ = value.get<std::string>();
    else if (value.is_number_integer() || value.is_number_unsigned()) text_ = value.dump();
    else {
        // Other JSON values, such as null or 3.5, keep their text for messages but are marked so
        // that `IdResolver` does not look for a row in them.
        text_ = value.dump();
        addressable_ = false;
    }
}

// Gives one spelling to the variants of a column name: "PROP. (ORIGEM)" becomes PROP_ORIGEM,
// "G.T.A." becomes G_T_A and "ESPÉCIE" becomes ESPECIE. A name of nothing but separators gives "".
std::string normalize_col_name(std::string_view name) {
    std::string s = text::trim(text::upper(name));
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII has no accents to strip, and invalid UTF-8 is left as it is.
    if (!ascii && text::is_valid_utf8(s)) {
        utf8proc_uint8_t* out = nullptr;
        // Splits each accented letter into base and mark and drops the mark. On an error the
        // result is negative and the text stays unchanged.
        auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                              &out, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
        if (n >= 0 && out) s.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
        // utf8proc allocates the result with malloc, so it has to go back through free; a null
        // pointer is harmless here.
        std::free(out);
    }
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        if (c == '(' || c == ')') continue;
        if (c == ' ' || c == '.') c = '_';
        // Tested after the replacement above, so the dot and the space of "PROP. " give a single
        // underscore.
        if (c == '_' && !r.empty() && r.back() == '_') continue;
        r.push_back(c);
    }
    const auto b = r.find_first_not_of('_');
    if (b == std::string::npos) return "";
    const auto e = r.find_last_not_of('_');
    return r.substr(b, e - b + 1);
}

std::optional<fs::path> _get_company_csv_or_global(std::string_view species, const config::CompanyArg& company_id) {
    try {
        // An invalid company id becomes "no file" with a warning; other exceptions pass on to the
        // caller.
        return species_file(species, company_id);
    } catch (const config::InvalidCompanyId& e) {
        log()->warn("Empresa inválida: {}", e.what());
        return std::nullopt;
    }
}

std::optional<fs::path> _get_company_global_csv_or_global(const config::CompanyArg& company_id) {
    try {
        return global_file(company_id);
    } catch (const config::InvalidCompanyId& e) {
        log()->warn("Empresa inválida: {}", e.what());
        return std::nullopt;
    }
}

ParsedId _parse_id_helper(const RecordIndex& index, const config::CompanyArg& company_id) {
    // For a single id. An exception is logged and answered like an id that could not be
    // understood; for several ids one shared `IdResolver` spares loading the species list again.
    try {
        IdResolver ids(company_id);
        return ids.parse(index);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return {};
    }
}

// Does nothing: a missing file is started by the first save, with that record's keys as its
// columns.
void inicializar_csv(const std::optional<fs::path>&) {}

// ---------------------------------------------------------------- reading

TextTable ler_csv(const RecordTarget& t, bool ui_format) {
    // Builds the view in order: the record files first, then the scale rows. A file that cannot be
    // read is logged and left out, and an error outside these steps gives an empty table, so
    // callers cannot tell it from having no records.
    try {
        // 1. The files, each once, in order.
        std::vector<fs::path> files;
        std::unordered_set<std::string> chosen;
        auto choose = [&](const std::optional<fs::path>& p) {
            // Keeps the first use of a file, so one that serves two species, or a species and the
            // general list, does not show its rows twice.
            if (p && chosen.insert(same_file_key(*p)).second) files.push_back(*p);
        };
        if (given(t.caminho)) {
            choose(t.caminho);
        } else if (given(t.species)) {
            choose(species_file(*t.species, t.company_id));
        } else {
            try {
                for (const auto& sp : config::load_species(t.company_id)) choose(species_file(sp, t.company_id));
            } catch (const config::InvalidCompanyId&) {
                // An invalid company must end the whole read. Other errors of the species list are
                // logged and the general file is still read.
                throw;
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            }
            choose(global_file(t.company_id));
        }

        // 2. Each file that exists, straight into the view.
        TextTable out;
        for (const auto& p : files)
            if (file_exists(p)) read_into_view(out, p, ui_format);

        // 3-4. The day's scale rows.
        const bool scale_joins = !given(t.caminho) || is_main_record_file(*t.caminho, t.company_id);
        if (scale_joins) {
            // Has its own handler, so trouble with the scale file does not take away the record
            // rows already in the view.
            try {
                auto day = scale_day_file(t.company_id);
                if (day && file_exists(*day)) {
                    auto read = database::safe_read_csv(*day);
                    if (!read) throw std::runtime_error(read.error);
                    if (read.table.column_count() > 0) {
                        ViewPart part = make_part(std::move(read.table), std::string(ARQUIVO_SESSAO_BALANCA), ui_format);
                        // The scale file mixes species, unlike the species files, so a view of one
                        // species has to filter it.
                        if (given(t.species)) keep_species_rows(part, *t.species);
                        // Skipped with no rows to show, so an empty scale file does not add its
                        // columns to the view.
                        if (shown_rows(part) > 0) append_part(out, part, ui_format);
                    }
                }
            } catch (const std::exception& e) {
                log()->warn("Erro ao ler sessão: {}", e.what());
            }
        }

        // 5-7. One table; every cell is text already, display names were applied per file.
        if (out.column_count() == 0) return TextTable();
        return out;
    } catch (const std::exception& e) {
        log()->warn("Erro fatal em ler_csv: {}", e.what());
        return TextTable();
    }
}

namespace {

// Adds the names to a list file holding the store lock from its read to its write,
// so a name that a save handed over since the list was first read stays in it.
OpResult merge_into_list_file(const fs::path& path, const std::vector<std::string>& names) {
    using namespace db_autocomplete;
    auto hold = database::csv_lock();
    ListRead current = _read_simple_list_file(path);
    if (!current) return OpResult::failure(current.error);
    // All the names were there already, so the file is left untouched.
    if (!_append_unique_list_values(current.nomes, names)) return OpResult::success();
    return _write_simple_list_file(path, current.nomes);
}

}  // namespace

// Builds each list from three sources: the company's list file, the older program list and the
// names in the records. A list file is written back when its content has changed, and a failing
// source is logged while the others still count.
ListasAutocomplete carregar_listas_autocomplete() {
    using namespace db_autocomplete;
    ListasAutocomplete out;
    AutocompletePaths paths;
    // If the paths cannot be found, all four stay empty and the lists come from the records alone.
    try {
        paths = _get_autocomplete_paths();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // What each data list file holds now, so that it is written only when it changes.
    std::vector<std::string> stored_owners, stored_farms;

    auto from_files = [&](const std::optional<fs::path>& data, const std::optional<fs::path>& older,
                          std::vector<std::string>& list, std::vector<std::string>& stored) {
        try {
            std::vector<std::string> names;
            if (data) {
                ListRead r = _read_simple_list_file(*data);
                if (!r) throw std::runtime_error(r.error);
                stored = r.nomes;
                // Sorted for the comparison with `list`, which is sorted too; a file that merely
                // has another order is then not rewritten.
                std::sort(stored.begin(), stored.end());
                names = r.nomes;
            }
            // When both paths lead to one file, it has been read already.
            if (older && (!data || same_file_key(*older) != same_file_key(*data))) {
                ListRead r = _read_simple_list_file(*older);
                if (!r) throw std::runtime_error(r.error);
                names.insert(names.end(), r.nomes.begin(), r.nomes.end());
            }
            _append_unique_list_values(list, names);
            if (!list.empty() && data && list != stored) {
                OpResult w = merge_into_list_file(*data, list);
                if (!w) throw std::runtime_error(w.message);
                // Records what has been written, so `write_back` acts again only if the records
                // bring further names.
                stored = list;
            }
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    };
    from_files(paths.proprietarios, paths.proprietarios_antigo, out.proprietarios, stored_owners);
    from_files(paths.fazendas, paths.fazendas_antigo, out.fazendas, stored_farms);

    try {
        // Display names are asked for, which is why the owner columns below are looked up with
        // their dots and parentheses.
        TextTable view = ler_csv({}, true);
        std::vector<std::string> owners, farms;
        for (const char* col : {"PROP. (ORIGEM)", "PROP. (DESTINO)"})
            if (auto c = view.column_index(col))
                for (std::size_t r = 0; r < view.row_count(); ++r) owners.emplace_back(std::as_const(view).cell(r, *c));
        // This column has no display name, so it keeps its normalised form even in a display view.
        if (auto c = view.column_index("NOME_DA_FAZENDA"))
            for (std::size_t r = 0; r < view.row_count(); ++r) farms.emplace_back(std::as_const(view).cell(r, *c));
        _append_unique_list_values(out.proprietarios, owners);
        _append_unique_list_values(out.fazendas, farms);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }

    // The second write, for names found in the records. `merge_into_list_file` reads the file
    // again under the lock, so it adds to the present content instead of replacing it with this
    // snapshot.
    auto write_back = [](const std::optional<fs::path>& data, const std::vector<std::string>& list,
                         const std::vector<std::string>& stored) {
        try {
            if (list.empty() || !data || list == stored) return;
            OpResult w = merge_into_list_file(*data, list);
            if (!w) throw std::runtime_error(w.message);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    };
    write_back(paths.proprietarios, out.proprietarios, stored_owners);
    write_back(paths.fazendas, out.fazendas, stored_farms);
    return out;
}

// Answers "" for a missing file, an unreadable one and a blank one alike.
std::string get_latest_general_observation() {
    fs::path path;
    try {
        path = config::is_server_mode() ? config::get_company_obs_temp_path() : database::values().OBS_TEMP_FILE;
    } catch (const std::exception&) {
        return "";  // hosted server without a company: no observation of anyone else
    }
    try {
        if (!file_exists(path)) return "";
        auto content = json_utils::read_text(path);
        if (!content) throw std::runtime_error("não foi possível ler " + path.string());
        // Drops the 3-byte UTF-8 mark that some editors put first, since the trim need not remove
        // it.
        if (content->starts_with("\xEF\xBB\xBF")) content->erase(0, 3);
        return text::trim(*content);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return "";
    }
}

// ---------------------------------------------------------------- internal copies

OpResult save_internal_copy_for_apps(const std::optional<std::string>& species, const config::CompanyArg& company_id) {
    try {
        // Without a named company the current one is used, and the same choice is made when a copy
        // is read, so both look in the same folder.
        const config::CompanyArg company = named_company(company_id) ? company_id : company_context::get_current_company();
        const fs::path folder = config::get_company_data_dir(company);
        fs::create_directories(folder);
        const std::vector<std::string> list =
            given(species) ? std::vector<std::string>{*species} : config::load_species(company);
        int copied = 0;
        for (const auto& sp : list) {
            const fs::path target = folder / (std::string(PREFIXO_COPIA) + sp + ".csv");
            // The species becomes part of a file name, so both the segment and the finished path
            // are tested before anything is written.
            if (!is_safe_segment(sp) || !directly_in(target, folder)) {
                log()->warn("Espécie '{}' não forma um nome de arquivo seguro; cópia interna ignorada", sp);
                continue;
            }
            const auto source = config::get_csv_path(sp, company);
            if (!source || !file_exists(*source)) continue;
            // Taken for each file anew, so other writers can work between two copies but not
            // during one.
            auto hold = database::csv_lock();
            copy_file_keeping_time(*source, target);
            ++copied;
        }
        return OpResult::success("Cópias geradas: " + std::to_string(copied));
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

std::optional<fs::path> get_internal_copy_path(const std::optional<std::string>& especie,
                                               const config::CompanyArg& company_id) {
    // Looks for the fixed name first and then for the last matching name in the folder; a missing
    // folder or no match gives nothing.
    try {
        const config::CompanyArg company = named_company(company_id) ? company_id : company_context::get_current_company();
        const fs::path folder = config::get_company_data_dir(company);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return std::nullopt;
        const bool with_species = given(especie);
        if (with_species && !is_safe_segment(*especie)) {
            log()->warn("Espécie '{}' não forma um nome de arquivo seguro; sem cópia interna", *especie);
            return std::nullopt;
        }
        const fs::path fixed = folder / (std::string(PREFIXO_COPIA) + (with_species ? *especie : "geral") + ".csv");
        if (file_exists(fixed)) return fixed;
        // The underscore after the species keeps "bov" from matching the copies of "bovino".
        // Without a species, any internal copy qualifies.
        const std::string prefix = std::string(PREFIXO_COPIA) + (with_species ? *especie + "_" : "");
        std::optional<std::string> last;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file(ec)) continue;
            std::string name = entry.path().filename().string();
            // Last means greatest in text order, not newest: "internal_copy_bov_2.csv" comes after
            // "internal_copy_bov_10.csv".
            if (is_copy_name(name, prefix) && (!last || name > *last)) last = std::move(name);
        }
        if (!last) return std::nullopt;
        return folder / *last;
    } catch (const std::exception& e) {
        log()->warn("Erro ao obter cópia interna: {}", e.what());
        return std::nullopt;
    }
}

TextTable ler_internal_copy(const std::optional<std::string>& especie, const config::CompanyArg& company_id) {
    try {
        auto path = get_internal_copy_path(especie, company_id);
        if (!path) return TextTable();
        auto read = database::safe_read_csv(*path);
        if (!read) throw std::runtime_error(read.error);
        TextTable& raw = read.table;
        // The names are made unique, so the new table has as many columns as the file and each
        // source column maps to its own position below.
        TextTable out(copy_column_names(raw));
        std::vector<std::size_t> same(raw.column_count());
        for (std::size_t c = 0; c < same.size(); ++c) same[c] = c;
        out.take_rows(std::move(raw), same);
        return out;
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler cópia interna: {}", e.what());
        return TextTable();
    }
}

// Answers how many copies were removed for the current company. A file that cannot be removed is
// logged and left out of the count.
int cleanup_internal_copies() {
    try {
        const fs::path folder = config::get_company_data_dir();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return 0;
        auto hold = database::csv_lock();
        int removed = 0;
        // Collected first and removed afterwards, because deleting files during a directory walk
        // leaves it unspecified what the walk still sees.
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file(ec) && is_copy_name(entry.path().filename().string(), PREFIXO_COPIA))
                copies.push_back(entry.path());
        for (const auto& p : copies) {
            std::error_code rm;
            fs::remove(p, rm);
            if (rm) log()->warn("Erro ao remover {}: {}", p.filename().string(), rm.message());
            else ++removed;
        }
        return removed;
    } catch (const std::exception& e) {
        log()->warn("Erro ao limpar cópias internas: {}", e.what());
        return 0;
    }
}

// ---------------------------------------------------------------- saves

OpResult salvar_registro(Json& dados, const RecordTarget& t) {
    // Adds the record by rewriting the whole file, which can take new columns. The record is
    // changed in place, so the caller sees the stamps that were stored.
    try {
        if (!dados.is_object()) return OpResult::failure(REGISTRO_INVALIDO);
        const auto path = default_file(t, &dados);
        if (!path) return OpResult::failure(std::string(SEM_CAMINHO));
        set_save_timestamps(dados);
        OpResult written = rewrite_with_record(*path, dados);
        if (!written) return written;
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    // Runs outside the handler and the lock, after the write has succeeded, so its steps do not
    // decide the result.
    after_save(dados, t);
    return OpResult::success(SALVO);
}

OpResult salvar_registro(const Json& dados, const RecordTarget& t) {
    // The stamps go into a copy, and the caller's record stays as it was.
    Json copy = dados;
    return salvar_registro(copy, t);
}

// Appends a single line when the file's header has a column for every key of the record, and
// otherwise falls back to the whole rewrite. The file's existing rows are then neither parsed nor
// rewritten.
OpResult salvar_registro_rapido(Json& dados, const RecordTarget& t) {
    bool copy_done = false;
    try {
        if (!dados.is_object()) return OpResult::failure(REGISTRO_INVALIDO);
        const auto path = default_file(t, &dados);
        if (!path) return OpResult::failure(std::string(SEM_CAMINHO));
        set_save_timestamps(dados);

        // Held from the header check to the copy's update, since the line must fit the header the
        // file has when it is appended. The functions called below take the lock again, so it must
        // allow a second hold by the same thread.
        auto hold = database::csv_lock();
        const FileHeader header = read_header(*path);
        std::vector<std::string> columns;
        if (header.empty) {
            // A new or empty file takes the record's own keys, in their order.
            for (auto it = dados.begin(); it != dados.end(); ++it) columns.push_back(it.key());
        } else if (header.columns && holds_every_key(*header.columns, dados)) {
            columns = *header.columns;
        } else {
            // New columns, or a header that is not UTF-8: the whole rewrite, still
            // under this hold, with the after-steps of the record as first asked.
            OpResult written = rewrite_with_record(*path, dados);
            // On success the rewrite leaves `copy_done` unused and makes a whole copy through
            // `after_save`.
            if (!written) return written;
            after_save(dados, t);
            return OpResult::success(SALVO);
        }
        TextTable line(columns);
        TextTable::Row cells;
        cells.reserve(columns.size());
        // The cells follow the order of the file's header, not that of the record. With columns A,
        // B, C and a record holding C and A, B becomes an empty cell.
        for (const auto& c : columns) {
            auto it = dados.find(c);
            cells.push_back(it == dados.end() ? std::string() : database::cell_text(*it));
        }
        line.add_row(std::move(cells));
        // Taken before the append, for it is the state the internal copy has to match. A file just
        // started has no earlier state, so its copy is made whole.
        const std::optional<FileMark> before = header.empty ? std::nullopt : mark_of(*path);
        OpResult appended = database::append_csv_rows(*path, line);
        if (!appended) return appended;
        // Under the same hold, so the copy cannot miss a rewrite by another writer.
        const auto species = copy_species_of(dados, t);
        try {
            copy_done = before && species && append_to_internal_copy(*species, t.company_id, *before);
        } catch (const std::exception& e) {
            // The record is already appended, so an error here just leaves `copy_done` false and
            // the whole copy follows.
            logging_config::log_ignored(e);
        }
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    after_save(dados, t, copy_done);
    return OpResult::success(SALVO);
}

OpResult salvar_registro_rapido(const Json& dados, const RecordTarget& t) {
    Json copy = dados;
    return salvar_registro_rapido(copy, t);
}

// ---------------------------------------------------------------- updates

OpResult atualizar_lote(const RecordIndex& index, const Json& dados, const RecordTarget& t) {
    try {
        if (!dados.is_object()) return OpResult::failure(REGISTRO_INVALIDO);
        // The resolver is made for this one call; for several ids the list form below shares one.
        IdResolver ids(t.company_id);
        return update_one(index, dados, t, ids);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

OpResult atualizar_lote(const std::vector<RecordIndex>& indices, const Json& dados, const RecordTarget& t) {
    return update_many(indices, dados, t);
}

OpResult atualizar_parcial(const RecordIndex& index, const Json& dados, const RecordTarget& t) {
    // The same operation as `atualizar_lote`, which already leaves the columns not named in the
    // record alone.
    return atualizar_lote(index, dados, t);
}

OpResult atualizar_parcial(const std::vector<RecordIndex>& indices, const Json& dados, const RecordTarget& t) {
    return update_many(indices, dados, t);
}

// ---------------------------------------------------------------- deletes

bool apagar_registro(const RecordIndex& index, const RecordTarget& t) {
    try {
        IdResolver ids(t.company_id);
        const ParsedId id = ids.parse(index);
        if (!id.row) return false;
        // There is no record to supply a species, so a bare number refers to the target's file or,
        // failing that, the general one.
        const auto path = id.path ? id.path : default_file(t, nullptr);
        if (!path || !file_exists(*path)) return false;
        {
            auto hold = database::csv_lock();
            auto read = database::safe_read_csv(*path);
            if (!read) return false;
            if (*id.row < 0 || static_cast<unsigned long long>(*id.row) >= read.table.row_count()) return false;
            // The rows below move up by one: after row 2 is deleted, the former row 3 is row 2.
            // Ids from an earlier view then point to other records, so the view must be read
            // again.
            read.table.drop_rows({static_cast<std::size_t>(*id.row)});
            if (!database::safe_to_csv(read.table, *path)) return false;
        }
        request_push(PUSH_APOS_ALTERACAO);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao apagar registro: {}", e.what());
        return false;
    }
}

OpResult apagar_lote(const std::vector<RecordIndex>& indices, const RecordTarget& t) {
    if (indices.empty()) return OpResult::failure("Nenhum item selecionado");
    // The rows to delete from one file, gathered so that they go in a single read and write.
    // Deleting them one by one would move the rows that the later ids refer to.
    struct Group {
        fs::path path;
        std::vector<std::size_t> rows;
    };
    std::vector<Group> groups;
    try {
        IdResolver ids(t.company_id);
        // The outer optional tells whether the default file has been looked up, the inner one
        // whether there is such a file; the look-up is thus made once at most.
        std::optional<std::optional<fs::path>> bare_file;
        std::unordered_map<std::string, std::size_t> group_of;
        for (const auto& index : indices) {
            const ParsedId id = ids.parse(index);
            std::optional<fs::path> path = id.path;
            if (id.row && !path) {
                if (!bare_file) bare_file = default_file(t, nullptr);
                path = *bare_file;
            }
            if (!id.row || !path) {
                // An id that cannot be understood is logged and the rest of the selection is still
                // deleted.
                logging_config::log_ignored("registro '" + index.text() + "' não identificado; ignorado");
                continue;
            }
            // Grouped by path key, so a bare number and an id that names the same file end in one
            // group.
            auto [it, added] = group_of.emplace(same_file_key(*path), groups.size());
            if (added) groups.push_back(Group{*path, {}});
            // A negative row is left out before the cast, which would turn it into a huge
            // position.
            if (*id.row >= 0) groups[it->second].rows.push_back(static_cast<std::size_t>(*id.row));
        }
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }

    std::size_t deleted = 0;
    std::vector<std::string> failures;
    for (const auto& g : groups) {
        const std::string name = g.path.filename().string();
        try {
            if (!file_exists(g.path)) continue;
            auto hold = database::csv_lock();
            auto read = database::safe_read_csv(g.path);
            if (!read) {
                failures.push_back("Erro em " + name + ": " + read.error);
                continue;
            }
            const std::size_t removed = read.table.drop_rows(g.rows);
            // Nothing matched, so the file is not rewritten. The count comes from `drop_rows` and
            // not from the number of ids asked for.
            if (removed == 0) continue;
            OpResult written = database::safe_to_csv(read.table, g.path);
            if (!written) {
                failures.push_back("Erro em " + name + ": " + written.message);
                continue;
            }
            deleted += removed;
        } catch (const std::exception& e) {
            failures.push_back("Erro em " + name + ": " + e.what());
        }
    }
    // One request covers all the files, and it is made even if some of them failed.
    if (deleted > 0) request_push(PUSH_APOS_ALTERACAO);
    // A failure in one file decides the answer, although the rows deleted from the others stay
    // deleted.
    if (!failures.empty()) return OpResult::failure(text::join(failures, "; "));
    if (deleted > 0) return OpResult::success(std::to_string(deleted) + " registros apagados com sucesso");
    return OpResult::failure("Nenhum registro encontrado para apagar");
}

// ---------------------------------------------------------------- clearing

OpResult zerar_banco(const RecordTarget& t) {
    try {
        // Without a path or a species, everything the company has is cleared; callers that mean
        // one file must fill one of them.
        if (!given(t.caminho) && !given(t.species)) return clear_everything(t.company_id);
        const auto path = given(t.caminho) ? t.caminho : species_file(*t.species, t.company_id);
        if (!path) return OpResult::failure(std::string(SEM_CAMINHO));
        // A single file asked for by name must exist, while `clear_everything` passes over missing
        // ones.
        if (!file_exists(*path)) return OpResult::failure("Arquivo não encontrado.");
        OpResult r = clear_to_header(*path);
        if (!r) return r;
        request_push(PUSH_APOS_ALTERACAO);
        return OpResult::success("Banco de dados limpo e sincronizado.");
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

}  // namespace db_curral
