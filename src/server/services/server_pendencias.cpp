#include "server/services/server_pendencias.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "core/config/company_context.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "documents/sheets/controle_diario.hpp"
#include "documents/sheets/ficha_curral_pdf.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"
#include "server/services/envio_automatico.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_rows.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/server_config.hpp"
#include "store/database.hpp"
#include "store/records/edicao_registro.hpp"
#include "sync/cloud_link.hpp"

namespace server::server_pendencias {

namespace {

using company_context::CompanyContext;

// A result with the error set and the reply left at its default; a non-empty error is how the
// callers here recognise failure.
Resultado falha(std::string error) {
    Resultado r;
    r.error = std::move(error);
    return r;
}

// ---- texts ----

std::string ws(std::string_view s) { return server_misc::_normalize_ws(std::string(s)); }

// A JSON value as a store cell, white space collapsed.
std::string value_text(const Json& obj, std::string_view key) {
    // A missing key and a blank cell both read as "", so callers cannot tell them apart.
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    return ws(database::cell_text(*it));
}

// The first of the keys with a non-empty value.
std::string first_value(const Json& obj, std::initializer_list<std::string_view> keys) {
    // The order of the keys is their precedence. A value of white space alone counts as empty and
    // the next key is tried.
    for (auto k : keys)
        if (std::string v = value_text(obj, k); !v.empty()) return v;
    return "";
}

// "C:\\x\\CONTROLE.csv" or "a/b/CONTROLE.csv" -> "CONTROLE.csv".
std::string base_name(std::string_view path) {
    // Cuts at either kind of slash, so an id made on Windows is also cut on a system where
    // fs::path treats the backslash as an ordinary character.
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// One of the forms parse_moment reads back when rows are sorted.
std::string now_text() { return time_utils::format_local("%Y-%m-%d %H:%M:%S"); }

bool hosted() { return config::is_server_mode(); }

// The company of a call: the one given, else the current one, else (desktop) the paired one.
std::optional<std::string> resolve_company(const CompanyArg& company_id) {
    // A failed lookup counts as no company. The document runs refuse that on the hosted server and
    // carry on without one on a desktop.
    try {
        auto id = config::_resolve_company_id(company_id);
        if (!id || text::trim(*id).empty()) return std::nullopt;
        return company_context::canonical_company_id(*id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A live id split at its last "|": (file base name, row text), both trimmed.
struct IdParts {
    // The row stays text and may not be a number; code that needs an index parses it itself.
    std::string file, row;
    bool has_bar = false;
};
// "C:\x\CONTROLE.csv|12" gives "CONTROLE.csv" and "12". Splitting at the last bar keeps a bar
// inside the file name, and without a bar both parts stay empty with has_bar false.
IdParts split_id(std::string_view record_id) {
    const std::string id = text::trim(record_id);
    const auto bar = id.rfind('|');
    if (bar == std::string::npos) return {};
    return {base_name(text::trim(id.substr(0, bar))), text::trim(id.substr(bar + 1)), true};
}

// ---- the merged display view ----

Json row_json(const TextTable& view, std::size_t r) {
    Json row = Json::object();
    for (std::size_t c = 0; c < view.column_count(); ++c) row[view.columns()[c]] = std::string(view.cell(r, c));
    return row;
}

TextTable display_view(const CompanyArg& company_id) {
    return database::ler_csv(database::RecordTarget{.company_id = company_id}, true);
}

// Looks under the accented and the plain column name; a record with no species counts as cattle.
std::string species_of_row(const Json& row) {
    std::string s = first_value(row, {"ESPÉCIE", "ESPECIE", "espécie", "especie"});
    return s.empty() ? "Bovino" : s;
}

// ---- steps that never fail their operation ----

void refresh_copy_and_push(const std::string& species, const CompanyArg& company_id) {
    // Runs after the store was written, so an exception here must not turn a finished operation
    // into a failed one. The two steps have their own try blocks: a copy that fails does not hold
    // back the push.
    try {
        database::save_internal_copy_for_apps(species, company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    // The hosted server is the central server: there is nothing to push to.
    if (hosted()) return;
    try {
        db_server_sync::agendar_envio_servidor(0.5);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
}

}  // namespace

// ---------------------------------------------------------------- small rules

long long _parse_pending_split_qty(const Json& value) {
    // Zero stands for both "none" and "unreadable". A comma is taken as the decimal point and the
    // fraction is dropped, so "12,9" gives 12; negative numbers, NaN, infinities and JSON types
    // other than number and text give 0.
    try {
        double number = 0;
        if (value.is_number()) {
            number = value.get<double>();
        } else if (value.is_string()) {
            std::string t = text::replace_all(text::trim(value.get<std::string>()), ",", ".");
            auto parsed = text::parse_double(t);
            if (!parsed) return 0;
            number = *parsed;
        } else {
            return 0;
        }
        if (!std::isfinite(number) || number <= 0) return 0;
        // Casting a double beyond the range of long long is undefined, so huge values are refused
        // well below that limit.
        if (number >= 1e15) return 0;
        return static_cast<long long>(std::trunc(number));
    } catch (const std::exception&) {
        return 0;
    }
}

// Compares beginnings after accents and case are gone, so "Suíno" and "suinos" share "SUINO".
// Another species comes back whole, in upper case without accents, and an empty one stays empty.
std::string _pending_species_key(std::string_view species) {
    std::string key = text::upper(text::remove_accents(ws(species)));
    if (key.rfind("BOV", 0) == 0) return "BOVINO";
    if (key.rfind("SUI", 0) == 0) return "SUINO";
    if (key.rfind("CAP", 0) == 0) return "CAPRINO";
    if (key.rfind("OVI", 0) == 0) return "OVINO";
    return key;
}

// Makes a key usable in a file name. Each run of other characters becomes one underscore, so
// "A/B*?C" gives "A_B_C". It walks code points and not bytes, so an accented letter is kept as one
// letter.
std::string _pending_species_file_part(std::string_view key) {
    std::u32string out;
    bool replaced = false;
    for (char32_t cp : text::to_u32(key)) {
        if (text::is_letter_or_digit(cp) || cp == U'_' || cp == U'-' || cp == U' ') {
            out.push_back(cp);
            replaced = false;
        } else if (!replaced) {
            out.push_back(U'_');
            replaced = true;
        }
    }
    // Blanks and underscores at both ends are cut. A key made of nothing else, such as "///", gets
    // a fixed name so the file name does not end in a bare underscore.
    const std::size_t first = out.find_first_not_of(U"_ ");
    if (first == std::u32string::npos) return "ESPECIE";
    return text::from_u32(out.substr(first, out.find_last_not_of(U"_ ") - first + 1));
}

// The four known keys get their accented names by table, since accents were lost when the key was
// made. An empty key reads as cattle, as in group_by_species.
std::string _pending_species_display(std::string_view key) {
    if (key.empty() || key == "BOVINO") return "Bovino";
    if (key == "SUINO") return "Suíno";
    if (key == "CAPRINO") return "Caprino";
    if (key == "OVINO") return "Ovino";
    // Title case: a letter after a non-letter goes up, every other one down.
    std::u32string cps = text::to_u32(text::lower(key));
    bool after_letter = false;
    for (auto& cp : cps) {
        // Digits count as non-letters, so a letter after one goes up: "GADO 2A" gives "Gado 2A".
        const bool letter = text::is_letter_or_digit(cp) && !(cp >= U'0' && cp <= U'9');
        // Upper-casing one code point can give several; taking the first keeps the text the same
        // length while it is being walked.
        if (letter && !after_letter) cp = text::to_u32(text::upper(text::from_u32(std::u32string(1, cp))))[0];
        after_letter = letter;
    }
    return text::from_u32(cps);
}

namespace {

// One field of a document row: the first non-empty source, in the order listed, is written under
// each target.
struct Campo {
    std::vector<std::string_view> sources;
    std::vector<std::string_view> targets;
};

// The first source of each field is also one of its targets, so a row already in this form keeps
// its values when it passes through again. The views point at string literals, which outlive the
// table.
const std::vector<Campo>& CAMPOS_DOCUMENTO() {
    static const std::vector<Campo> campos = {
        {{"HORA", "hora", "HORA_LANCAMENTO", "HORA_LANC", "hora_lancamento"}, {"HORA"}},
        {{"CURRAL", "curral", "CURRAL_REF", "curral_ref"}, {"CURRAL"}},
        {{"FERRO", "ferro", "N_FERRO", "Nº FERRO", "NUM_FERRO"}, {"FERRO"}},
        {{"LOTE", "lote", "LOTE_FECHADO"}, {"LOTE"}},
        {{"MACHOS", "machos", "MACHO", "macho", "M"}, {"MACHOS"}},
        {{"FÊMEAS", "FEMEAS", "fêmeas", "femeas", "FÊMEA", "FEMEA", "fêmea", "femea", "F"}, {"FÊMEAS", "FEMEAS"}},
        {{"TOTAL", "total", "TOT"}, {"TOTAL"}},
        {{"G.T.A.", "G_T_A", "GTA", "gta", "N_GTA", "Nº GTA", "NUM_GTA"}, {"G.T.A.", "G_T_A", "GTA"}},
        {{"NOME DA FAZENDA", "NOME_DA_FAZENDA", "fazenda"}, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"}},
        {{"PROP. (ORIGEM)", "PROP_ORIGEM", "prop_origem"}, {"PROP. (ORIGEM)", "PROP_ORIGEM"}},
        {{"MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICIPIO_ORIGEM", "MUNICÍPIO", "MUNICIPIO", "municipio"},
         {"MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICIPIO_ORIGEM"}},
        {{"PROP. (DESTINO)", "PROP_DESTINO", "prop_destino"}, {"PROP. (DESTINO)", "PROP_DESTINO"}},
        {{"ESPÉCIE", "ESPECIE", "espécie", "especie"}, {"ESPÉCIE", "ESPECIE"}},
    };
    return campos;
}

long long qty_of(const Json& row, std::string_view key) { return _parse_pending_split_qty(Json(value_text(row, key))); }

// The accented column wins when it holds anything, even "0"; the plain one is read when the
// accented one is blank.
long long females_of(const Json& row) {
    return value_text(row, "FÊMEAS").empty() ? qty_of(row, "FEMEAS") : qty_of(row, "FÊMEAS");
}

}  // namespace

// Works on a copy and leaves the original keys beside the fixed ones. A row with "macho" 3 and
// "femea" 2 gains MACHOS "3", FÊMEAS and FEMEAS "2", and TOTAL "5".
Json _canonicalize_pending_doc_row(const Json& row) {
    Json out = row.is_object() ? row : Json::object();
    for (const auto& campo : CAMPOS_DOCUMENTO()) {
        std::string value;
        for (auto k : campo.sources)
            if (value = value_text(out, k); !value.empty()) break;
        // A field without a value leaves its targets alone, so no blank columns are added.
        if (value.empty()) continue;
        for (auto t : campo.targets) out[std::string(t)] = value;
    }
    // Comes after the loop, because it needs MACHOS and the female columns in place. A total that
    // was given is kept even when it differs from the sum.
    if (value_text(out, "TOTAL").empty()) out["TOTAL"] = std::to_string(qty_of(out, "MACHOS") + females_of(out));
    return out;
}

// ---------------------------------------------------------------- live records

std::optional<Json> _find_record_context(std::string_view record_id, const CompanyArg& company_id) {
    try {
        // Needs both a file and a row; an id without a bar finds nothing here.
        const IdParts id = split_id(record_id);
        if (!id.has_bar || id.file.empty() || id.row.empty()) return std::nullopt;
        const TextTable view = display_view(company_id);
        const auto src = view.column_index(db_curral::COL_SOURCE_FILE);
        const auto idx = view.column_index(db_curral::COL_ORIGINAL_IDX);
        if (view.empty() || !src || !idx) return std::nullopt;
        for (std::size_t r = 0; r < view.row_count(); ++r) {
            // The file is compared by base name and the row as text, so "07" does not match "7".
            // The first match ends the search.
            if (text::trim(view.cell(r, *idx)) != id.row || base_name(view.cell(r, *src)) != id.file) continue;
            Json row = row_json(view, r);
            // Braced lists are evaluated from left to right, so species and date are read before
            // the last entry moves the row away. Putting "row" first would leave them reading an
            // emptied object.
            return Json{{"record_id", text::trim(record_id)},
                        {"source_file", id.file},
                        {"original_idx", id.row},
                        {"species", species_of_row(row)},
                        {"date", first_value(row, {"DATA", "data"})},
                        {"row", std::move(row)}};
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return std::nullopt;
}

Resultado _apply_gta_payload_to_record_locally(std::string_view record_id, const Json& payload,
                                               const CompanyArg& company_id) {
    // Id and GTA number are checked before anything is written. After that, the record update is
    // the one step whose failure is returned; the others are logged and passed over.
    const std::string id = text::trim(record_id);
    if (id.empty()) return falha("Registro pendente não informado.");
    const Json p = payload.is_object() ? payload : Json::object();
    const std::string gta = value_text(p, "gta");
    if (gta.empty()) return falha("Número da GTA obrigatório.");
    const std::string fazenda = value_text(p, "fazenda"), prop_origem = value_text(p, "prop_origem"),
                      municipio = value_text(p, "municipio"), prop_destino = value_text(p, "prop_destino");

    // 1. The stored GTA (a failure there does not stop the record update).
    try {
        // The stored GTA is the whole payload with the time of import added, unlike the record,
        // which gets just the fields below.
        Json stored = p;
        stored["importado_em"] = time_utils::format_local("%Y-%m-%dT%H:%M:%S");
        database::salvar_gta_guardada(stored, company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }

    // 2. The record's columns: the GTA always, the other fields when given.
    Json update = Json::object();
    // The number goes under each spelling of the column, so readers that look for any one of them
    // find it.
    for (const char* k : {"G.T.A.", "G_T_A", "GTA"}) update[k] = gta;
    // A field left blank in the payload is not put into the update, so the record's own value is
    // not replaced by nothing.
    auto put = [&](const std::string& value, std::initializer_list<const char*> keys) {
        if (!value.empty())
            for (const char* k : keys) update[k] = value;
    };
    put(fazenda, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"});
    put(prop_origem, {"PROP. (ORIGEM)", "PROP_ORIGEM"});
    put(municipio, {"MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICIPIO_ORIGEM"});
    put(prop_destino, {"PROP. (DESTINO)", "PROP_DESTINO"});
    const IdParts parts = split_id(id);
    // The id is rebuilt with the bare file name when it has a bar; an id of another form goes to
    // the store as it came.
    const std::string store_id = parts.has_bar ? parts.file + "|" + parts.row : id;
    OpResult written = database::atualizar_parcial(store_id, update, database::RecordTarget{.company_id = company_id});
    if (!written)
        return falha(written.message.empty() ? "Não foi possível aplicar a GTA ao registro." : written.message);

    // 3. The record as it is now, its species' copy for the web apps, the push.
    const std::optional<Json> context = _find_record_context(id, company_id);
    // The record was read again after the update, so the reply shows the new values. If it is not
    // found, the GTA is still applied: the species falls back to cattle and the context in the
    // reply is an empty object.
    const std::string species = context ? context->value("species", "Bovino") : "Bovino";
    refresh_copy_and_push(species, company_id);

    // 4. The desktop's entry form.
    const Json row = context ? context->value("row", Json::object()) : Json::object();
    // The GTA fields come from the payload, while the species and the brand come from the record
    // itself.
    Json handoff = {{"gta", gta},
                    {"fazenda", fazenda},
                    {"prop_origem", prop_origem},
                    {"municipio", municipio},
                    {"prop_destino", prop_destino},
                    {"especie", species},
                    {"ferro", first_value(row, {"FERRO", "ferro"})},
                    {"record_id", id}};
    // The record already holds the GTA, so a form that cannot be filled does not change the
    // answer.
    try {
        gta_portal::_deliver_gta_prefill_locally(handoff, company_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }

    Resultado r;
    r.reply = {{"success", true},
               {"delivery", "local_record_update"},
               {"message", "GTA aplicada à pendência com sucesso."},
               {"record_id", id},
               {"record_context", context ? *context : Json::object()},
               {"payload", handoff}};
    return r;
}

namespace {

// The file of a split, by the id's base name, only among the company's own
// files: its record files, the day's scale file and its scale entry file; an
// internal copy stands for the record file of the record's species.
std::optional<fs::path> split_file(const IdParts& id, const std::string& species, const CompanyArg& company_id) {
    // Passes a path on when it names a regular file, so a missing file and a folder both end as
    // "not found".
    auto existing = [](const std::optional<fs::path>& p) -> std::optional<fs::path> {
        std::error_code ec;
        if (p && fs::is_regular_file(*p, ec)) return p;
        return std::nullopt;
    };
    if (id.file.empty()) return std::nullopt;
    // A prefix test: rfind from position 0 can match at the start alone.
    if (id.file.rfind("internal_copy_", 0) == 0)
        return existing(database::_get_company_csv_or_global(species.empty() ? "Bovino" : species, company_id));
    // The helper takes a whole id, so a row number of 0 is added; the path is the one part used
    // here.
    const db_curral::ParsedId parsed = database::_parse_id_helper(id.file + "|0", company_id);
    if (auto p = existing(parsed.path)) return p;
    try {
        auto entry = config::get_company_balanca_entrada_path(company_id);
        // Compared by its exact name, so an id reaches this file by naming it and not by giving a
        // path.
        if (entry && entry->filename() == id.file) return existing(entry);
    } catch (const std::exception&) {}
    return std::nullopt;
}

// The row still holds the record that was found.
bool unchanged(const TextTable& table, std::size_t r, const Json& context) {
    // Row numbers shift when rows are added or removed, so the index alone could point at another
    // record. With no stored row to compare, as when the lookup found nothing, the check passes.
    const Json& row = context.contains("row") ? context["row"] : Json::object();
    if (!row.is_object() || row.empty()) return true;
    for (const char* k : {"TIMESTAMP_MODIFICACAO", "FERRO", "HORA"})
        if (text::trim(table.get(r, k)) != text::trim(json_utils::get_text(row, k))) return false;
    return true;
}

// A column the file does not have is skipped, so a file keeps its own choice between FÊMEAS and
// FEMEAS.
void set_if_present(TextTable& t, std::size_t r, std::string_view column, std::string_view value) {
    if (auto c = t.column_index(column)) t.set_cell(r, *c, value);
}

// A written row as the web app shows it.
Json written_record(const TextTable& t, std::size_t r, const std::string& file) {
    Json rec = row_json(t, r);
    rec[std::string(db_curral::COL_SOURCE_FILE)] = file;
    rec[std::string(db_curral::COL_ORIGINAL_IDX)] = r;
    rec["_RECORD_ID"] = file + "|" + std::to_string(r);
    // The plain names are added from the accented or dotted ones when missing; a plain name
    // already there is kept.
    for (auto [plain, shown] : {std::pair{"G_T_A", "G.T.A."}, {"FEMEAS", "FÊMEAS"}, {"ESPECIE", "ESPÉCIE"}})
        if (!rec.contains(plain) && rec.contains(shown)) rec[plain] = rec[shown];
    if (value_text(rec, "TOTAL").empty()) rec["TOTAL"] = std::to_string(qty_of(rec, "MACHOS") + females_of(rec));
    return rec;
}

Json counts(long long m, long long f) { return {{"machos", m}, {"femeas", f}, {"total", m + f}}; }

}  // namespace

// Checks the id's form before the merged view is loaded. A record the view does not have goes on
// with an empty context, so the species is blank and the comparison with the stored row is
// skipped.
Resultado _split_pending_record_locally(std::string_view record_id, long long machos, long long femeas,
                                        const CompanyArg& company_id) {
    const IdParts id = split_id(record_id);
    if (!id.has_bar) return falha("Registro pendente não informado.");
    if (!text::parse_int(id.row)) return falha("Identificador da pendência inválido.");
    const std::optional<Json> context = _find_record_context(record_id, company_id);
    return _split_pending_record_as_found(record_id, context ? *context : Json::object(), machos, femeas, company_id);
}

// The part asked for stays in the original row and the rest goes into a new row of the same file.
// Splitting 4 males and 2 females off 10 and 6 leaves 4/2, total 6, in the old row and puts 6/4,
// total 10, in the new one.
Resultado _split_pending_record_as_found(std::string_view record_id, const Json& context, long long machos,
                                         long long femeas, const CompanyArg& company_id) {
    const IdParts id = split_id(record_id);
    if (!id.has_bar) return falha("Registro pendente não informado.");
    const auto row_number = text::parse_int(id.row);
    if (!row_number) return falha("Identificador da pendência inválido.");
    const std::string species = json_utils::get_text(context, "species");

    const auto path = split_file(id, species, company_id);
    if (!path) return falha("Não foi possível localizar o arquivo original dessa pendência para separar.");

    // Negative requests count as zero, so they cannot enlarge the other part.
    const long long want_m = std::max(0LL, machos), want_f = std::max(0LL, femeas);
    std::size_t r = 0, created = 0;
    long long have_m = 0, have_f = 0;
    TextTable table;
    {
        // Held from the read to the write, so the row that was checked is the row that gets
        // written. The block ends before the copy is refreshed, so the refresh does not run under
        // this lock.
        auto hold = database::csv_lock();
        auto read = database::safe_read_csv(*path);
        if (!read) return falha(read.error);
        table = std::move(read.table);
        if (table.column_count() == 0 || table.empty()) return falha("Arquivo da pendência está vazio.");
        // The sign is tested before the cast, which would turn -1 into a huge index.
        if (*row_number < 0 || static_cast<std::size_t>(*row_number) >= table.row_count())
            return falha("A pendência selecionada não foi encontrada no arquivo.");
        r = static_cast<std::size_t>(*row_number);
        // The caller saw an earlier state of the record; if its stamp, brand or time differs now,
        // nothing is written.
        if (!unchanged(table, r, context)) return falha(std::string(edicao_registro::REGISTRO_ALTERADO));
        // set_if_present skips absent columns, so both stamps need their column before write_part
        // runs.
        table.add_column("TIMESTAMP_MODIFICACAO");
        table.add_column("TIMESTAMP_GTA");

        const Json read_row = row_json(table, r);
        have_m = qty_of(read_row, "MACHOS");
        have_f = females_of(read_row);
        if (want_m + want_f == 0) return falha("Informe ao menos 1 animal para separar.");
        // Each sex is checked on its own first: with 10 and 6 in the row, asking for 11 males and
        // 0 females is refused although the sum would fit.
        if (want_m > have_m || want_f > have_f)
            return falha("A separação informada é maior que a quantidade disponível no registro.");
        // At least one animal must remain: with 10 and 6, asking for 10/6 is refused, while 10/5
        // leaves one female for the new row.
        if (want_m + want_f >= have_m + have_f) return falha("A separação precisa deixar saldo no registro original.");

        // The copy is made while the original row is still whole, so the new row inherits brand,
        // pen, origin and the other columns.
        created = table.add_row(table.row(r));
        const std::string now = now_text();
        // Both rows lose the GTA number and its stamp, so each can receive its own, and they share
        // one modification time. The table in memory changes here; the file does so at the write
        // below.
        auto write_part = [&](std::size_t row, long long m, long long f) {
            set_if_present(table, row, "MACHOS", std::to_string(m));
            set_if_present(table, row, "FÊMEAS", std::to_string(f));
            set_if_present(table, row, "FEMEAS", std::to_string(f));
            set_if_present(table, row, "TOTAL", std::to_string(m + f));
            set_if_present(table, row, "G.T.A.", "");
            set_if_present(table, row, "TIMESTAMP_GTA", "");
            set_if_present(table, row, "TIMESTAMP_MODIFICACAO", now);
        };
        write_part(r, want_m, want_f);
        write_part(created, have_m - want_m, have_f - want_f);
        // A failed write returns before the copy and the push, so the change is not announced.
        if (OpResult w = database::safe_to_csv(table, *path); !w) return falha(w.message);
    }
    refresh_copy_and_push(species.empty() ? "Bovino" : species, company_id);

    const std::string file = path->filename().string();
    Resultado res;
    // Both records are built from the table just written, without reading the file again.
    res.reply = {{"success", true},
                 {"delivery", "local_record_split"},
                 {"message", "Pendência separada com sucesso."},
                 {"record_id", text::trim(record_id)},
                 {"updated_record", written_record(table, r, file)},
                 {"created_record", written_record(table, created, file)},
                 {"split", counts(want_m, want_f)},
                 {"remaining", counts(have_m - want_m, have_f - want_f)}};
    return res;
}

// ---------------------------------------------------------------- selecting rows

namespace {

// A moment read from one of the accepted forms, as comparable numbers.
using Moment = std::array<long, 7>;  // year, month, day, hour, minute, second, microsecond

// Reads a text from left to right. A failed num() may still have moved on, so a second form needs
// a fresh reader. Being small and copyable, it can also be saved and put back, which the fraction
// below relies on.
class Scan {
public:
    explicit Scan(std::string_view s) : s_(s) {}
    // Takes at most max_digits and stops there, leaving further digits for the next read. `out` is
    // set even when too few were found.
    bool num(int min_digits, int max_digits, long& out) {
        int n = 0;
        long v = 0;
        while (i_ < s_.size() && n < max_digits && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + (s_[i_++] - '0');
            ++n;
        }
        out = v;
        return n >= min_digits;
    }
    bool lit(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool done() const { return i_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The table gives February 29 days and the leap rule then takes the day back: 2024-02-29 passes,
// 2023-02-29 does not. Hours, minutes and seconds need no lower bound, as num() cannot read a
// sign.
bool valid(const Moment& m) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m[1] < 1 || m[1] > 12 || m[2] < 1 || m[2] > days[m[1] - 1]) return false;
    const bool leap = (m[0] % 4 == 0 && m[0] % 100 != 0) || m[0] % 400 == 0;
    if (m[1] == 2 && m[2] == 29 && !leap) return false;
    return m[3] < 24 && m[4] < 60 && m[5] < 62;
}

// Fills up to six places: 5 read as one digit gives 500000.
long micro(long digits_value, int digits) {
    for (int d = digits; d < 6; ++d) digits_value *= 10;
    return digits_value;
}

// "%Y-%m-%d %H:%M:%S[.%f]", "%d/%m/%Y %H:%M[:%S]" or ISO 8601.
std::optional<Moment> parse_moment(std::string_view text_in) {
    const std::string t = text::trim(text_in);
    Moment m{};
    {  // %d/%m/%Y %H:%M[:%S]
        Scan s(t);
        if (s.num(1, 2, m[2]) && s.lit('/') && s.num(1, 2, m[1]) && s.lit('/') && s.num(4, 4, m[0]) && s.lit(' ') &&
            s.num(1, 2, m[3]) && s.lit(':') && s.num(1, 2, m[4])) {
            // Seconds are optional in this form and stay 0 when absent. Anything after them makes
            // the form fail.
            bool ok = s.done() || (s.lit(':') && s.num(1, 2, m[5]) && s.done());
            if (ok && valid(m)) return m;
        }
    }
    // The first attempt may have left parts behind: for "2024-03-05" it reads 20 into the day
    // before it misses the slash.
    m = {};
    Scan s(t);
    if (!(s.num(4, 4, m[0]) && s.lit('-') && s.num(1, 2, m[1]) && s.lit('-') && s.num(1, 2, m[2]))) return std::nullopt;
    // A date alone counts as midnight of that day.
    if (s.done()) return valid(m) ? std::optional(m) : std::nullopt;
    if (!(s.lit(' ') || s.lit('T'))) return std::nullopt;
    if (!s.num(1, 2, m[3])) return std::nullopt;
    if (s.lit(':')) {
        if (!s.num(1, 2, m[4])) return std::nullopt;
        if (s.lit(':')) {
            if (!s.num(1, 2, m[5])) return std::nullopt;
            if (s.lit('.') || s.lit(',')) {
                long f = 0;
                // Finds out how many digits the fraction has by trying 6 down to 1. For ".25" the
                // tries 6 to 3 fail and 2 reads 25, which becomes 250000. Each try starts from a
                // copy, because a failed one has already moved on.
                Scan probe = s;
                int digits = 0;
                for (int d = 6; d >= 1; --d) {
                    probe = s;
                    if (probe.num(d, d, f)) {
                        digits = d;
                        break;
                    }
                }
                if (!digits) return std::nullopt;
                s = probe;
                m[6] = micro(f, digits);
            }
        }
    }
    // An offset or "Z" may close an ISO 8601 time.
    if (!s.lit('Z') && (s.lit('+') || s.lit('-'))) {
        // The offset is checked for form and not applied, so moments compare by the clock time as
        // written. The colon is optional: "-03:00" and "-0300" both pass.
        long oh = 0, om = 0;
        if (!s.num(2, 2, oh)) return std::nullopt;
        s.lit(':');
        if (!s.num(2, 2, om)) return std::nullopt;
    }
    if (!s.done()) return std::nullopt;
    return valid(m) ? std::optional(m) : std::nullopt;
}

// Orders rows by time, then by row, then by file. False sorts before true, so rows without a
// readable time come first. The row is compared as text, which puts "10" before "9".
struct SortKey {
    bool has_time = false;
    Moment time{};
    std::string row;
    std::string file;
    auto tie() const { return std::tie(has_time, time, row, file); }
    bool operator<(const SortKey& o) const { return tie() < o.tie(); }
};

SortKey sort_key(const Json& row) {
    SortKey k;
    // The first of these fields that parses is taken, not the latest of them.
    for (const char* key : {"TIMESTAMP_MODIFICACAO", "TIMESTAMP_GTA", "timestamp"}) {
        if (auto m = parse_moment(json_utils::get_text(row, key))) {
            k.has_time = true;
            k.time = *m;
            break;
        }
    }
    k.row = text::trim(json_utils::get_text(row, db_curral::COL_ORIGINAL_IDX));
    k.file = base_name(json_utils::get_text(row, db_curral::COL_SOURCE_FILE));
    return k;
}

}  // namespace

// Ids are matched whole as "<base name>|<row>", so they must come without a folder. Repeated ids
// give one row. Ids that match nothing are passed over, and it is an error when none matches.
LinhasSelecionadas _load_rows_for_record_ids(const std::vector<std::string>& record_ids) {
    LinhasSelecionadas out;
    std::unordered_set<std::string> wanted;
    for (const auto& id : record_ids)
        if (std::string t = text::trim(id); !t.empty()) wanted.insert(std::move(t));
    if (wanted.empty()) {
        out.error = "Nenhuma pendência resolvida foi informada.";
        return out;
    }
    TextTable view;
    try {
        // Reads the current company, so the caller must have set the company context before
        // calling.
        view = display_view(company_context::get_current_company());
    } catch (const std::exception& e) {
        out.error = std::string("Falha ao carregar os dados das pendências: ") + e.what();
        return out;
    }
    if (view.empty()) {
        out.error = "Não há dados disponíveis para gerar os documentos das pendências.";
        return out;
    }
    const auto src = view.column_index(db_curral::COL_SOURCE_FILE);
    const auto idx = view.column_index(db_curral::COL_ORIGINAL_IDX);
    if (!src || !idx) {
        out.error = "Os dados das pendências não possuem identificação de origem suficiente.";
        return out;
    }
    std::vector<std::pair<SortKey, Json>> found;
    for (std::size_t r = 0; r < view.row_count(); ++r) {
        std::string id = base_name(view.cell(r, *src)) + "|" + text::trim(view.cell(r, *idx));
        if (!wanted.contains(id)) continue;
        Json row = row_json(view, r);
        row["_RECORD_ID"] = std::move(id);
        // Taken before the next line moves the row away.
        SortKey key = sort_key(row);
        found.emplace_back(std::move(key), std::move(row));
    }
    if (found.empty()) {
        out.error = "As pendências selecionadas não foram encontradas para gerar os documentos.";
        return out;
    }
    // Rows with equal keys keep the order of the view.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, row] : found) out.rows.push_back(std::move(row));
    return out;
}

PastaPendencias _resolve_output_dir_for_pending_rows(const std::vector<Json>& rows, std::string_view preferred_date,
                                                     std::string_view ts_hint, const CompanyArg& company_id) {
    PastaPendencias out;
    std::optional<fs::path> reports;
    // A failed lookup is treated like a missing folder and ends in the same message.
    try {
        reports = config::get_company_reports_dir(company_id);
    } catch (const std::exception&) {}
    if (!reports || reports->empty()) {
        out.error = "Empresa não identificada para salvar as pendências.";
        return out;
    }
    // The day comes from the preferred date, else from the first row whose date reads, else from
    // the hint. A preferred date that does not parse falls through to the rows without an error.
    std::optional<history_rows::ReportDate> day = history_rows::_parse_report_date_parts(preferred_date);
    for (std::size_t i = 0; !day && i < rows.size(); ++i) {
        std::string d = json_utils::get_text(rows[i], "DATA");
        if (d.empty()) d = json_utils::get_text(rows[i], "data");
        day = history_rows::_parse_report_date_parts(d);
    }
    if (!day) day = history_rows::_parse_report_date_parts(ts_hint);
    if (!day) {
        out.error = "Não foi possível determinar a data do backup selecionado para salvar as pendências.";
        return out;
    }
    out.folder = *reports / std::string(PENDENCIAS_FOLDER) / day->folder;
    out.day = day->folder;
    out.printed = day->printed;
    std::error_code ec;
    fs::create_directories(out.folder, ec);
    // The folder and day are already filled in at this point, so callers must test the error
    // before they use them.
    if (ec) out.error = "Não foi possível criar a pasta das pendências: " + ec.message();
    return out;
}

// ---------------------------------------------------------------- the documents

namespace {

Records as_records(const std::vector<Json>& rows) {
    Records out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // The rows must be objects, since it.key() throws on an array; both callers pass rows
        // through _canonicalize_pending_doc_row, which returns an object for any input.
        Record r;
        for (auto it = row.begin(); it != row.end(); ++it) r[it.key()] = database::cell_text(it.value());
        out.push_back(std::move(r));
    }
    return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    // Links and dots are resolved first, so two spellings of one folder compare equal.
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Moves a file over `target` (replacing what is there in one step); across
// file systems a copy replaces the target first. False when it stays where it was.
bool move_over(const fs::path& from, const fs::path& target) {
    std::error_code ec;
    fs::rename(from, target, ec);
    if (!ec) return true;
    if (!files::copy_atomic(from, target)) return false;
    // The target already holds the full copy, so a source that cannot be deleted still counts as
    // moved.
    fs::remove(from, ec);
    return true;
}

// A name that stays in the folder it is joined to: one segment, never "." or "..".
bool single_segment(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// The generator's files under their document names in the folder. A file that
// cannot be brought into the folder is left out: the documents of a run are
// only ever the folder's own files.
std::vector<fs::path> name_documents(const DocumentResult& result, const fs::path& folder, const std::string& base) {
    // With several files each name gets its position, "base_1.pdf", "base_2.pdf"; a file that is
    // skipped leaves a gap in the numbers. A single file gets the base alone.
    std::vector<fs::path> named;
    const std::size_t n = result.paths.size();
    for (std::size_t i = 0; i < n; ++i) {
        fs::path file = result.paths[i];
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        if (!same_folder(file.parent_path(), folder)) {
            const fs::path inside = folder / file.filename();
            // The file keeps its own name on the way into the folder and is renamed in a second
            // step.
            if (!single_segment(file.filename().string()) || !move_over(file, inside)) continue;
            file = inside;
        }
        const std::string name = base + (n > 1 ? "_" + std::to_string(i + 1) : "") + file.extension().string();
        const fs::path target = folder / name;
        // If the rename fails the file stays under the generator's name and is still listed.
        if (single_segment(name) && file != target && move_over(file, target)) file = target;
        named.push_back(file);
    }
    return named;
}

struct Grupo {
    std::string key, name;
    std::vector<Json> rows;
};

// Groups keep the order in which their species first appear, and rows keep their order inside
// them. "Suíno" and "suinos" land in one group; a blank species goes to cattle.
std::vector<Grupo> group_by_species(const std::vector<Json>& rows) {
    std::vector<Grupo> groups;
    for (const auto& row : rows) {
        std::string key = _pending_species_key(value_text(row, "ESPÉCIE").empty() ? value_text(row, "ESPECIE")
                                                                                  : value_text(row, "ESPÉCIE"));
        if (key.empty()) key = "BOVINO";
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Grupo& g) { return g.key == key; });
        if (it == groups.end()) {
            groups.push_back({key, _pending_species_display(key), {}});
            // push_back may move the whole vector, so the iterator is taken anew.
            it = groups.end() - 1;
        }
        it->rows.push_back(row);
    }
    return groups;
}

struct Documentos {
    // Existing files, each path once, in drawing order.
    std::vector<fs::path> files;
    std::vector<std::string> warnings;
    std::vector<std::string> species;  // display names of the groups
    bool busy = false;                 // the permit was not free within its wait
};

// Draws the three documents of every species group, holding the document
// permit for the drawing and naming only.
Documentos draw_documents(const std::vector<Json>& rows, const PastaPendencias& out) {
    Documentos docs;
    std::vector<fs::path> all;
    {
        // Lives until the end of this block, so it is given back before the final filtering and
        // before callers start the slower sending. Without it nothing is drawn.
        server_config::PdfPermit permit;
        if (!permit.held()) {
            docs.busy = true;
            return docs;
        }
        std::set<std::string> parts;  // two keys of one file part would overwrite each other's documents
        for (const auto& g : group_by_species(rows)) {
            docs.species.push_back(g.name);
            std::string part = _pending_species_file_part(g.key);
            // The insert inside the condition both tests and reserves the name: keys "A/B" and
            // "A*B" both give "A_B", and the second becomes "A_B_2".
            for (int n = 2; !parts.insert(part).second; ++n)
                part = _pending_species_file_part(g.key) + "_" + std::to_string(n);
            const Records records = as_records(g.rows);
            // An error and files can come together; the error becomes a warning and the files are
            // still used. One failing document does not stop the others.
            auto take = [&](const DocumentResult& r, const std::string& label, const std::string& base) {
                if (!r.error.empty()) docs.warnings.push_back(label + " (" + g.name + "): " + r.error);
                for (auto& f : name_documents(r, out.folder, base)) all.push_back(f);
            };
            // This generator takes the JSON rows, the two below take text records. The base names
            // carry the species part, so groups do not replace each other's files in the shared
            // day folder.
            take(rastreabilidade_pdf::gerar_relatorio_rastreabilidade_por_registros(Json(g.rows), g.name, out.printed,
                                                                                    out.folder),
                 "Rastreabilidade", "PENDENCIAS_RASTREABILIDADE_" + part);
            const std::string curral = "PENDENCIAS_CURRAL_" + part;
            take(ficha_curral_pdf::gerar_fichas_tavernil_gta(records, out.folder, curral), "Curral", curral);
            const std::string tavernil = "PENDENCIAS_TAVERNIL_" + part;
            take(controle_diario::gerar_tavernil_pdf(records, out.folder, tavernil), "Tavernil", tavernil);
        }
    }
    std::set<fs::path> seen;
    for (const auto& f : all) {
        std::error_code ec;
        // Looked at again after the moves, since a later document may have taken the place of an
        // earlier one.
        if (!fs::is_regular_file(f, ec)) continue;
        // The set spots repeats by normalised absolute path; the vector keeps the order.
        if (seen.insert(fs::absolute(f, ec).lexically_normal()).second) docs.files.push_back(f);
    }
    return docs;
}

// Each file to the hosted server at once (the desktop only), then the
// automatic send; the failed uploads become warnings.
void send_on(const std::vector<fs::path>& files, std::vector<std::string>& warnings,
             const std::optional<std::string>& company) {
    std::vector<fs::path> sent;
    // A failed upload adds a warning and the loop goes on. On the hosted server the files are
    // already there, so the list of sent ones stays empty.
    if (!hosted()) {
        for (const auto& f : files) {
            OpResult r = db_server_sync::enviar_relatorio_para_servidor(f, std::nullopt, 30, 1);
            if (r.ok) {
                sent.push_back(f);
                continue;
            }
            warnings.push_back("Sincronização imediata: " +
                               (r.message.empty() ? "Falha ao sincronizar " + f.filename().string() : r.message));
        }
    }
    // Receives the failed files too, with the list of those already delivered beside them.
    envio_automatico::_trigger_auto_send_generated_artifacts(files, 0.8, company, sent);
}

// File names alone go into the reply, without the folders of the machine.
Json base_names(const std::vector<fs::path>& files) {
    Json out = Json::array();
    for (const auto& f : files) out.push_back(f.filename().string());
    return out;
}

std::string folder_text(const PastaPendencias& out) { return std::string(PENDENCIAS_FOLDER) + "/" + out.day; }

}  // namespace

// The live run: each step needs the result of the one before, and a failure ends it with a
// message. Once at least one file exists the run is a success, and what went wrong is told in
// "warnings".
Resultado _generate_pending_documents_for_record_ids(const std::vector<std::string>& record_ids, std::string_view date,
                                                     const CompanyArg& company_id) {
    std::vector<std::string> ids;
    for (const auto& id : record_ids)
        if (std::string t = text::trim(id); !t.empty()) ids.push_back(std::move(t));
    if (ids.empty()) return falha("Nenhuma pendência resolvida foi informada para gerar os documentos.");
    const std::optional<std::string> company = resolve_company(company_id);
    if (hosted() && !company) return falha("Empresa não identificada para gerar os documentos das pendências.");

    // Must stand before the rows are loaded, because the loader reads the current company and
    // takes none as an argument.
    CompanyContext scope(company);
    LinhasSelecionadas selected = _load_rows_for_record_ids(ids);
    if (!selected.error.empty()) return falha(selected.error);
    std::vector<Json> rows;
    for (const auto& row : selected.rows) rows.push_back(_canonicalize_pending_doc_row(row));

    // Live records have no backup time, so the hint is empty and the day must come from the
    // request or the rows.
    const PastaPendencias out = _resolve_output_dir_for_pending_rows(rows, date, "", company);
    if (!out.error.empty()) return falha(out.error);

    Documentos docs = draw_documents(rows, out);
    if (docs.busy) return falha(server_config::kPdfPermitBusy);
    if (docs.files.empty())
        return falha(docs.warnings.empty() ? "Nenhum documento foi gerado para as pendências selecionadas."
                                           : text::join(docs.warnings, " | "));
    // May add warnings of its own, so the message is put together after it.
    send_on(docs.files, docs.warnings, company);

    std::string message = "Documentos das pendências gerados com sucesso.";
    if (!docs.warnings.empty()) message += " Alguns itens retornaram avisos.";
    Resultado r;
    r.reply = {{"success", true},
               {"message", message},
               {"folder", folder_text(out)},
               {"base_folder", PENDENCIAS_FOLDER},
               {"subfolder", out.day},
               {"files", base_names(docs.files)},
               {"species", text::join(docs.species, ", ")},
               {"date", out.printed},
               {"record_ids", ids},
               {"warnings", docs.warnings}};
    return r;
}

// Draws the full set of documents, not just the traceability one.
Resultado _generate_rastreabilidade_for_record_ids(const std::vector<std::string>& record_ids, std::string_view date,
                                                   const CompanyArg& company_id) {
    return _generate_pending_documents_for_record_ids(record_ids, date, company_id);
}

namespace {

// A refusal with a status and a body ready to send, and no separate error. Failures with status 0
// elsewhere in this run carry the text in the error field and an empty body.
RespostaHistorico history_error(int status, std::string error) {
    return {status, Json{{"success", false}, {"error", std::move(error)}}, ""};
}

// The backup's rows, the species compared upper case without accents.
std::optional<Json> backup_rows(const std::string& species, const std::string& ts) {
    // The exact species is tried first. Otherwise the list of backups gives the stored spelling,
    // so "SUINO" finds a backup kept as "Suíno"; the time must match exactly.
    if (auto rows = gestor_banco::buscar_dados_backup(ts, species)) return rows;
    const std::string wanted = text::upper(text::remove_accents(species));
    for (const auto& b : gestor_banco::listar_backups())
        if (b.ts_referencia == ts && text::upper(text::remove_accents(b.especie)) == wanted)
            return gestor_banco::buscar_dados_backup(ts, b.especie);
    return std::nullopt;
}

}  // namespace

// The same drawing and sending as the live run, but the rows come from one stored backup by index,
// and the answers carry HTTP statuses.
RespostaHistorico _generate_history_pending_docs_locally(const Json& body, const CompanyArg& company_id) {
    const Json empty_ids = Json::array();
    // Indexing a const JSON object with an absent key is undefined, so its presence is tested
    // first. The named empty array gives the reference something to bind to.
    const Json& ids_value = body.is_object() && body.contains("record_ids") ? body["record_ids"] : empty_ids;
    std::vector<std::string> ids;
    if (ids_value.is_array())
        for (const auto& v : ids_value)
            if (std::string t = text::trim(database::cell_text(v)); !t.empty() && !v.is_null()) ids.push_back(t);
    if (ids.empty()) return history_error(400, "Nenhuma pendência resolvida foi informada.");
    const std::optional<std::string> company = resolve_company(company_id);
    if (hosted() && !company) return history_error(400, "Empresa não identificada para gerar os documentos.");

    // The ids are resolved together into one species, one backup time and a row index each.
    const history_rows::HistoryIdsOfOneBackup backup = history_rows::_load_history_rows_for_pending_record_ids(ids);
    if (!backup.ok()) return {0, Json::object(), backup.error};

    CompanyContext scope(company);
    const std::optional<Json> stored = backup_rows(backup.species, backup.ts);
    if (!stored || !stored->is_array() || stored->empty())
        return history_error(404, "Backup não encontrado no histórico.");
    std::vector<Json> rows;
    for (const auto& [id, parsed] : backup.ids) {
        // An index beyond the backup is skipped: 12 in a backup of 10 rows gives nothing. The run
        // fails when no id is left.
        if (parsed.index < 0 || static_cast<std::size_t>(parsed.index) >= stored->size()) continue;
        // A copy, so the id and the fixed field names do not change the loaded backup.
        Json row = (*stored)[static_cast<std::size_t>(parsed.index)];
        if (!row.is_object()) continue;
        row["_RECORD_ID"] = id;
        rows.push_back(_canonicalize_pending_doc_row(row));
    }
    if (rows.empty()) return history_error(404, "As pendências selecionadas não foram encontradas no backup.");

    const std::string date = body.is_object() ? json_utils::get_text(body, "date") : "";
    // The backup's time is the last resort for the day, after the request's date and the rows.
    const PastaPendencias out = _resolve_output_dir_for_pending_rows(rows, date, backup.ts, company);
    if (!out.error.empty()) return {0, Json::object(), out.error};

    Documentos docs = draw_documents(rows, out);
    // A busy permit is temporary, which the hosted server says with 503; a desktop answers 500.
    if (docs.busy) return history_error(hosted() ? 503 : 500, server_config::kPdfPermitBusy);
    if (docs.files.empty())
        return history_error(500, docs.warnings.empty() ? "Nenhum documento foi gerado." : docs.warnings.front());
    send_on(docs.files, docs.warnings, company);
    // A step the live run does not have: the company's cloud sync is started after the files were
    // handed over.
    envio_automatico::_trigger_cloud_sync_for_company(company);

    RespostaHistorico r;
    // "count" is the number of rows drawn, which can be lower than the number of ids asked for.
    r.reply = {{"success", true},
               {"message", "Documentos das pendências do histórico gerados com sucesso."},
               {"folder", folder_text(out)},
               {"base_folder", PENDENCIAS_FOLDER},
               {"subfolder", out.day},
               {"date", out.printed},
               {"species", backup.species},
               {"ts", backup.ts},
               {"files", base_names(docs.files)},
               {"count", rows.size()},
               {"warnings", docs.warnings}};
    return r;
}

// ---------------------------------------------------------------- jobs

namespace {
// Guards the job table; hold it for as long as an iterator or reference into the table is in use.
std::mutex& jobs_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, Json, std::less<>>& jobs() {
    static std::map<std::string, Json, std::less<>> table;
    return table;
}
}  // namespace

// Answers a copy made under the lock, so the caller can read it after the lock is gone and later
// changes to the job do not show in it. An unknown id gives nothing.
std::optional<Json> _pending_docs_job_get(std::string_view job_id) {
    const std::string id = text::trim(job_id);
    std::lock_guard lock(jobs_lock());
    auto it = jobs().find(id);
    if (it == jobs().end()) return std::nullopt;
    return it->second;
}

}  // namespace server::server_pendencias
