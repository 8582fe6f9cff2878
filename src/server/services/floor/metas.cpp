/*
 * Works out the day's goal of a species, the animals recorded today and the brands still to be
 * weighed, from record tables, scale files and the day's brand data. Each table is wrapped in a
 * Part, which looks up its columns once; rows_of_species then picks rows as pointers to parts plus
 * row numbers, so the tables and the vector of parts must outlive the selection. The goal tries
 * its sources in turn, and the remaining brands set record rows or backup counts against scale
 * rows. Several read failures are logged and replaced by a fallback, so a failing source need not
 * cost the whole answer.
 */
#include "server/services/floor/metas.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/floor/ferros_dia.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "server/services/server_misc.hpp"
#include "store/database.hpp"
#include "store/registers/descida_inputs.hpp"

namespace server::floor::metas {

namespace {

namespace fs = std::filesystem;

auto log() { return logging_config::get_logger("meta"); }

// Compared with the bare file name of a row's source, exact in spelling and case. A row from one
// of the first two is a weighing; a row from another source, kInternalCopy included, is treated as
// a record.
constexpr const char* kEntradaFile = "CONTROLE_BALANCA_ENTRADA.csv";
constexpr const char* kSessionFile = "BALANCA_SESSION_CACHE.csv";
constexpr const char* kInternalCopy = "internal_copy";

// Cuts off the fraction: 12.9 gives 12, NaN or an infinity gives 0. The bounds are tested before
// the cast because casting a double outside the range of long long is undefined. The literal has
// no exact double and rounds up to 2^63, hence ">=" and not ">".
long long whole(double d) {
    constexpr double limit = 9223372036854775807.0;
    if (!std::isfinite(d)) return 0;
    if (d >= limit) return std::numeric_limits<long long>::max();
    if (d <= -limit) return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(d));
}

// Text that is no number, or that reads as NaN or an infinity, adds 0, so one bad cell cannot
// spoil a whole sum.
double number_or_zero(std::string_view cell) {
    auto v = text::parse_double(cell);
    return v && std::isfinite(*v) ? *v : 0.0;
}

// Blank text becomes "no species": rows_of_species then keeps every row, and restantes_sources
// goes straight to the merged view.
std::optional<std::string> species_arg(std::string_view species) {
    std::string s = text::trim(species);
    if (s.empty()) return std::nullopt;
    return s;
}

// ---- tables read together ----

// One table of a source, with the columns the brand counts look at. A table
// that does not say where its rows came from takes `source` for all of them.
struct Part {
    // Not owned: the table has to stay alive at the same address for as long as the part is used.
    const TextTable* table = nullptr;
    std::string source;
    std::optional<std::size_t> source_col, especie_acc, especie, ferro, total, quantidade;

    Part(const TextTable& t, std::string fixed_source) : table(&t), source(std::move(fixed_source)) {
        // An internal copy read by the store has its column names normalised,
        // which turns "_SOURCE_FILE" into "SOURCE_FILE".
        source_col = t.column_index("_SOURCE_FILE");
        if (!source_col) source_col = t.column_index("SOURCE_FILE");
        especie_acc = t.column_index("ESPÉCIE");
        especie = t.column_index("ESPECIE");
        ferro = t.column_index("FERRO");
        total = t.column_index("TOTAL");
        quantidade = t.column_index("QUANTIDADE");
    }
    // A column the table lacks reads as empty text, so callers need no test of their own. The view
    // points into the table.
    std::string_view cell(std::size_t r, const std::optional<std::size_t>& c) const {
        return c ? std::string_view(table->cell(r, *c)) : std::string_view();
    }
    bool has_species_column() const { return especie_acc || especie; }
    // "ESPÉCIE", else "ESPECIE" where the first is missing or empty.
    std::string_view row_species(std::size_t r) const {
        std::string_view s = cell(r, especie_acc);
        return s.empty() ? cell(r, especie) : s;
    }
    // Folders are cut off, so a cell such as "dados/BALANCA_SESSION_CACHE.csv" still equals
    // kSessionFile. A blank cell falls back to the part's fixed source.
    std::string row_source(std::size_t r) const {
        if (!source_col) return source;
        const std::string s = fs::path(std::string(cell(r, source_col))).filename().string();
        return s.empty() ? source : s;
    }
};

// Rows of the species in the parts (every row when no part has a species column).
struct Selected {
    // Points into the vector handed to rows_of_species; growing or dropping that vector leaves it
    // dangling.
    const Part* part;
    std::size_t row;
};

// One part with a species column turns the filter on for all parts, and a row without a species
// cell then compares as empty text. With no such column anywhere the species is ignored. Rows come
// back part by part, each in table order.
std::vector<Selected> rows_of_species(const std::vector<Part>& parts, const std::optional<std::string>& species) {
    const bool filter =
        species && std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.has_species_column(); });
    const std::string target = species ? species_fold(*species) : "";
    std::vector<Selected> out;
    std::vector<std::pair<std::string, std::string>> folded;  // a handful of spellings, each folded once
    // The reference points into `folded`, and adding the next new spelling may move its elements,
    // so it serves only the comparison at hand.
    auto fold = [&](std::string_view raw) -> const std::string& {
        for (const auto& [k, v] : folded)
            if (k == raw) return v;
        folded.emplace_back(std::string(raw), species_fold(raw));
        return folded.back().second;
    };
    for (const auto& p : parts)
        for (std::size_t r = 0; r < p.table->row_count(); ++r)
            if (!filter || fold(p.row_species(r)) == target) out.push_back({&p, r});
    return out;
}

bool is_scale_source(const std::string& source) { return source == kEntradaFile || source == kSessionFile; }

// Without a source column no row can be told to be a weighing, so all of them count. The amounts
// are added as doubles and truncated once at the end: 10.5 and 10.5 give 21, not 20.
long long sum_of_records(const TextTable& table, const std::optional<std::string>& species) {
    std::vector<Part> parts{Part(table, kInternalCopy)};
    double sum = 0;
    for (const auto& s : rows_of_species(parts, species)) {
        if (s.part->source_col && is_scale_source(s.part->row_source(s.row))) continue;
        sum += number_or_zero(text::trim(s.part->cell(s.row, s.part->total)));
    }
    return whole(sum);
}

TextTable merged_view(const std::optional<std::string>& species, const std::optional<std::string>& company) {
    return database::ler_csv(database::RecordTarget{.species = species, .company_id = company});
}

// ---- the day's record total ----

enum class Tried { Read, Failed };

// Read means the answer is settled, even when it is 0 for a missing file or column; Failed asks
// realizado_do_dia for another try. `out` is meaningful only after Read.
Tried read_record_total(const fs::path& file, const std::string& today_dmy, const std::string& today_ymd,
                        long long& out) {
    // Held until the function returns, so the status check and the read happen under one hold of
    // the lock.
    auto hold = database::csv_lock();
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) {
        out = 0;
        return Tried::Read;
    }
    if (!fs::is_regular_file(status)) return Tried::Failed;
    auto read = database::safe_read_csv(file);
    if (!read) return Tried::Failed;
    std::optional<std::size_t> data, total;
    for (std::size_t c = 0; c < read.table.column_count(); ++c) {
        // Headers match in any case and with blanks around them; of two columns with the same name
        // the first is used.
        const std::string name = text::upper(text::trim(read.table.columns()[c]));
        if (name == "DATA" && !data) data = c;
        if (name == "TOTAL" && !total) total = c;
    }
    out = 0;
    if (!data || !total) return Tried::Read;
    double sum = 0;
    for (std::size_t r = 0; r < read.table.row_count(); ++r) {
        const std::string d = text::trim(read.table.cell(r, *data));
        if (d == today_dmy || d == today_ymd) sum += number_or_zero(read.table.cell(r, *total));
    }
    out = whole(sum);
    return Tried::Read;
}

// ---- remaining brands ----

struct Item {
    std::string cidade, ferro, quantidade;
};

struct Register {
    descida_inputs::FerrosCidade map;
    // The city of a brand: its trimmed text without a trailing ".0".
    std::string city_of(std::string_view brand) const {
        std::string b = text::trim(brand);
        if (b.size() >= 2 && b.compare(b.size() - 2, 2, ".0") == 0) b.resize(b.size() - 2);
        // The brand is looked up as written, then in upper case. What it finds is a city key,
        // which cidade_display_map turns into the name to show; a key without an entry there is
        // shown itself.
        auto it = map.ferro_to_cidade.find(b);
        if (it == map.ferro_to_cidade.end()) it = map.ferro_to_cidade.find(text::upper(b));
        if (it == map.ferro_to_cidade.end()) return kNaoMapeado;
        auto shown = map.cidade_display_map.find(it->second);
        return shown == map.cidade_display_map.end() ? it->second : shown->second;
    }
};

Register load_register(const std::optional<std::string>& company) {
    try {
        return Register{descida_inputs::carregar_ferros_cidade(company)};
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar o registro de ferros: {}", e.what());
        // With an empty register city_of answers kNaoMapeado for every brand, so the list still
        // comes out, under one heading.
        return {};
    }
}

// The backup's animals per base number of the species; empty without a backup.
std::vector<std::pair<std::string, long long>> backup_quantities(const std::string& species,
                                                                 const std::optional<std::string>& company) {
    std::vector<std::pair<std::string, long long>> out;
    try {
        // The pointer keeps the day's data alive while `dia`, `q` and `of` refer into it.
        const auto dia_ptr = ferros_dia::ferros_validos_do_dia(company);
        const Json& dia = *dia_ptr;
        if (!dia.value("from_backup", false)) return out;
        const auto q = dia.find("quantidades");
        if (q == dia.end() || !q->is_object()) return out;
        const auto of = q->find(ferros_dia::_specie_key(species));
        if (of == q->end() || !of->is_object()) return out;
        for (auto it = of->begin(); it != of->end(); ++it)
            if (it->is_number()) out.emplace_back(it.key(), it->get<long long>());
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler os ferros do backup do dia: {}", e.what());
        // Drops what was gathered before the failure: an empty list sends get_ferros_restantes to
        // the record rows, where half a backup would hide brands.
        out.clear();
    }
    return out;
}

// The city keys closed on the TV monitor for the species (normalised).
std::set<std::string> closed_cities(const std::string& species, const std::optional<std::string>& company) {
    // The keys go through trim, upper case and normalize_city_name, the same chain grouped applies
    // to each item. Change both together, or closed cities stop matching.
    std::set<std::string> out;
    const Json all = server_misc::_load_carros_fechados_tv(company);
    const auto of = all.find(server_misc::_normalize_species_key(species));
    if (of == all.end() || !of->is_object()) return out;
    for (auto it = of->begin(); it != of->end(); ++it)
        out.insert(utils::normalize_city_name(text::upper(text::trim(it.key()))));
    return out;
}

// Groups form on the city name exactly as shown; the normalised form serves only the test against
// `closed`. Within a city the brands keep the order of `items`, and "quantidade" goes out as text.
Json grouped(const std::vector<Item>& items, const std::set<std::string>& closed) {
    std::map<std::string, Json> groups;  // sorted by city, byte order
    for (const auto& it : items) {
        if (!closed.empty() && closed.contains(utils::normalize_city_name(text::upper(text::trim(it.cidade)))))
            continue;
        auto [g, fresh] = groups.try_emplace(it.cidade, Json::array());
        g->second.push_back({{"ferro", it.ferro}, {"quantidade", it.quantidade}});
    }
    Json out = Json::array();
    for (auto& [cidade, ferros] : groups) out.push_back({{"cidade", cidade}, {"ferros", std::move(ferros)}});
    return out;
}

// The sources: the internal copy with both scale files, else the merged view.
struct Sources {
    std::vector<TextTable> owned;
    std::vector<scale_table_cache::TablePtr> shared;
    std::vector<Part> parts;
    bool empty() const {
        // Also true when there are no parts at all, which is how restantes_sources notices that
        // the internal copy was never read.
        return std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.table->empty(); });
    }
};

// Every row of a table read here comes from one file: its name is the source.
void add_part(Sources& s, const TextTable& table, const char* source) {
    s.parts.emplace_back(table, source);
    // The constructor may have found a source column in the table. Clearing it makes row_source
    // give the fixed name for each row, and that name decides between record and weighing.
    s.parts.back().source_col.reset();
}

void add_scale_file(Sources& s, const std::optional<fs::path>& file, const char* source) {
    if (!file) return;
    auto read = scale_table_cache::table(*file);
    if (!read.ok()) {
        log()->warn("Arquivo da balança ilegível: {}", read.error);
        return;
    }
    // Stored before the part is made, so the shared pointer keeps the cached table alive for as
    // long as the part points to it.
    s.shared.push_back(read.table);
    add_part(s, *s.shared.back(), source);
}

Sources restantes_sources(const RestantesQuery& q, const std::optional<std::string>& species,
                          const std::optional<std::string>& company) {
    Sources s;
    // At most two tables are added, the internal copy and the merged view, so the reserve rules
    // out a reallocation. Moving the struct keeps the element addresses; a copy would have parts
    // pointing into the old one.
    s.owned.reserve(2);  // parts point into it
    if (!q.desktop && species) {
        s.owned.push_back(database::ler_internal_copy(species, company));
        add_part(s, s.owned.back(), kInternalCopy);
        // Scale rows are added only beside records. On their own they would make the sources
        // non-empty and keep the merged view below from being read.
        if (!s.owned.back().empty()) {
            add_scale_file(s, config::get_company_balanca_session_path(company), kSessionFile);
            add_scale_file(s, config::get_company_balanca_entrada_path(company), kEntradaFile);
        }
    }
    if (s.empty()) {
        s.parts.clear();
        s.shared.clear();
        // The merged view names each row's file in "_SOURCE_FILE".
        s.owned.push_back(merged_view(species, company));
        s.parts.emplace_back(s.owned.back(), kInternalCopy);
    }
    return s;
}

}  // namespace

OpResult api_set_meta(const Json& meta, std::string_view species, const std::optional<std::string>& company) {
    return database::set_daily_total(meta, std::string(species), company);
}

// A step that throws is logged and passes on to the next. A backup total of 0 and a typed goal of
// 0 or less pass on too: with 0 in the backup and 120 typed, the answer is 120.
long long get_meta_visualizador(std::string_view species, const std::optional<std::string>& company) {
    try {
        const auto dia_ptr = ferros_dia::ferros_validos_do_dia(company);
        const Json& dia = *dia_ptr;
        if (dia.value("from_backup", false)) {
            const Json& metas = dia.contains("meta") ? dia["meta"] : Json();
            const std::string key = ferros_dia::_specie_key(species);
            if (metas.is_object() && metas.contains(key) && metas[key].is_number()) {
                const long long m = metas[key].get<long long>();
                if (m != 0) return m;
            }
        }
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    try {
        const long long typed = database::get_daily_goal(std::string(species), company);
        if (typed > 0) return typed;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return get_desktop_total(species, company);
}

// Both date texts are fixed before the loop, so all tries look for the same day. An exception
// counts as a failed try; at worst there are three reads and two pauses, 0.2 s of waiting. `reads`
// stays 0 when no file is configured.
long long realizado_do_dia(std::string_view species, const std::optional<std::string>& company, int* reads) {
    constexpr int kAttempts = 3;
    const auto file = config::get_csv_path(species, company);
    if (reads) *reads = 0;
    if (!file) return 0;
    const std::string dmy = today_text("%d/%m/%Y"), ymd = today_text("%Y-%m-%d");
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (reads) *reads = attempt;
        long long out = 0;
        try {
            if (read_record_total(*file, dmy, ymd, out) == Tried::Read) return out;
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
        if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log()->warn("Total do dia: {} ilegível após {} tentativas", file->filename().string(), kAttempts);
    return 0;
}

Json api_total_dia(std::string_view species, const std::optional<std::string>& company) {
    long long meta = 0;
    try {
        meta = get_meta_visualizador(species, company);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    return Json{{"meta", meta}, {"realizado", realizado_do_dia(species, company)}};
}

// The merged view is read for all species and narrowed afterwards by sum_of_records. An internal
// copy that has rows but sums to 0 still leads to the second read.
long long get_desktop_total(std::string_view species_text, const std::optional<std::string>& company) {
    const auto species = species_arg(species_text);
    long long meta = 0;
    bool merged = false;
    try {
        TextTable table = species ? database::ler_internal_copy(species, company) : TextTable();
        if (table.empty()) {
            table = merged_view(std::nullopt, company);
            merged = true;
        }
        meta = table.empty() ? 0 : sum_of_records(table, species);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        meta = 0;
        // A failure may come after the flag was set; clearing it lets the merged view below have
        // one more try.
        merged = false;
    }
    // The merged view read once already said 0; a second read would say it again.
    if (meta != 0 || merged) return meta;
    try {
        return sum_of_records(merged_view(std::nullopt, company), species);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return 0;
    }
}

// Scale rows are first counted per brand and per base number. A backup with quantities then
// decides alone what is left, and the record rows serve only when it has none.
Json get_ferros_restantes(const RestantesQuery& q, const std::optional<std::string>& company) {
    const auto species = species_arg(q.species);
    const Sources src = restantes_sources(q, species, company);
    if (src.empty()) return Json::array();
    const auto rows = rows_of_species(src.parts, species);

    std::unordered_map<std::string, long long> by_brand, by_base;
    std::vector<Selected> records;
    for (const auto& s : rows) {
        if (!is_scale_source(s.part->row_source(s.row))) {
            records.push_back(s);
            continue;
        }
        const std::string brand = text::upper(text::trim(s.part->cell(s.row, s.part->ferro)));
        // A weighing without a brand settles nothing, so it must not enter the counts.
        if (brand.empty()) continue;
        ++by_brand[brand];
        if (auto base = ferros_dia::_base_number(brand)) ++by_base[text::upper(*base)];
    }

    const Register reg = load_register(company);
    std::vector<Item> items;
    const auto backup = backup_quantities(species.value_or(""), company);
    if (!backup.empty()) {
        for (const auto& [base, animals] : backup) {
            const std::string key = text::upper(base);
            const auto weighed = by_base.find(key);
            // One scale row takes off one animal: 30 in the backup and 12 rows leave 18. At 0 or
            // below the base number drops out of the list.
            const long long left = animals - (weighed == by_base.end() ? 0 : weighed->second);
            if (left > 0) items.push_back({reg.city_of(base), key, std::to_string(left)});
        }
    } else {
        for (const auto& s : records) {
            const std::string_view raw = s.part->cell(s.row, s.part->ferro);
            const std::string brand = text::upper(text::trim(raw));
            std::string qty = text::trim(s.part->cell(s.row, s.part->total));
            // "TOTAL" first, then "QUANTIDADE", then "0"; the text goes out as written, without
            // being parsed.
            if (qty.empty()) qty = s.part->quantidade ? text::trim(s.part->cell(s.row, s.part->quantidade)) : "";
            if (qty.empty()) qty = "0";
            // Each weighing is used up once: with two record rows of "640" and one scale row, the
            // first record is skipped and the second is listed with its full quantity.
            if (auto left = by_brand.find(brand); left != by_brand.end() && left->second > 0) {
                --left->second;  // one scale row settles one record row of its brand
                continue;
            }
            items.push_back({reg.city_of(raw), brand, qty});
        }
    }
    // The TV monitor's data is read only on request; an empty set makes grouped keep every city.
    const std::set<std::string> closed =
        q.exclude_closed ? closed_cities(species.value_or(""), company) : std::set<std::string>{};
    return grouped(items, closed);
}

}  // namespace server::floor::metas
