/*
 * Answers the scale entry app with JSON figures worked out from today's rows of the company's
 * scale file. The two public calls check the company, fetch the cached table through scale_rows
 * and pass it to a summarize function, which needs only the table, the species and the date text.
 * Both summaries walk the rows through for_today_rows and read cells by normalised column name
 * through Columns. The goal comes from the metas module. No state is kept here between calls.
 */
#include "server/services/floor/resumos.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/metas.hpp"
#include "server/services/floor/scale_table_cache.hpp"
#include "server/web/api_error.hpp"
#include "store/database.hpp"

namespace server::floor::resumos {

namespace {

auto log() { return logging_config::get_logger("aggregates"); }

// Returns a view into the same text, without a copy. The cast matters: std::isspace is undefined
// for a negative char, which accented UTF-8 bytes can be.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Trimmed, upper case, for the ASCII texts a brand and a lot mark are.
bool equals_upper(std::string_view cell, std::string_view upper_target) {
    // `upper_target` must already be in upper case. A different length or a byte from 0x80 up goes
    // to text::upper, since changing the case of UTF-8 text can change its length; plain ASCII is
    // compared without building a string.
    cell = trimmed(cell);
    if (cell.size() != upper_target.size()) return text::upper(cell) == upper_target;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const unsigned char c = cell[i];
        if (c >= 0x80) return text::upper(cell) == upper_target;
        if (std::toupper(c) != static_cast<unsigned char>(upper_target[i])) return false;
    }
    return true;
}

// Expects a finite number, which _safe_int checks first. The bounds come before the cast because a
// value outside long long would make it undefined.
long long clamp_to_whole(double d) {
    constexpr double limit = 9223372036854775807.0;
    if (d >= limit) return std::numeric_limits<long long>::max();
    if (d <= -limit) return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(d));
}

// The species of a scale file take a handful of spellings: each is folded once.
class SpeciesMemo {
public:
    // Copies the spelling, as `raw` is only a view. The returned reference holds until the next
    // call, which may move the stored pairs.
    const std::string& fold(std::string_view raw) {
        for (const auto& [k, v] : seen_)
            if (k == raw) return v;
        seen_.emplace_back(std::string(raw), _norm_val(raw));
        return seen_.back().second;
    }

private:
    std::vector<std::pair<std::string, std::string>> seen_;
};

// Today's rows of the species, in file order.
template <class F>
void for_today_rows(const TextTable& rows, std::string_view species, std::string_view today, F&& each) {
    // Built once per walk and passed to `each`; both it and the views it returns depend on `rows`
    // staying alive.
    const Columns cols(rows);
    const std::string target = _norm_val(species);
    SpeciesMemo memo;
    for (std::size_t r = 0; r < rows.row_count(); ++r) {
        if (trimmed(cols._row_value(r, {"DATA"})) != today) continue;
        // Comes after the date test, so species are folded only for today's rows. A blank species
        // cell folds to empty text and matches only a blank species.
        if (memo.fold(cols._row_value(r, {"ESPECIE"})) != target) continue;
        each(cols, r);
    }
}

// No configured path or an unreadable file gives an empty table, not a null pointer, so callers
// can dereference the result and their sums become 0.
scale_table_cache::TablePtr scale_rows(const std::optional<std::string>& company) {
    const auto path = config::get_company_balanca_entrada_path(company);
    if (!path) return std::make_shared<const TextTable>();
    auto read = scale_table_cache::table(*path);
    if (!read.ok()) {
        log()->warn("Arquivo da balança ilegível: {}", read.error);
        return std::make_shared<const TextTable>();
    }
    return read.table;
}

void require_company(const std::optional<std::string>& company) {
    if (config::is_server_mode() && (!company || company->empty()))
        throw ApiError::whole_body(401, {{"error", kCompanyNotIdentified}});
}

template <class F>
Json logged(const char* what, F&& run) {
    try {
        return run();
    } catch (const ApiError&) {
        // Passed on unchanged, so a status chosen further in is not replaced by the 500 below.
        throw;
    } catch (const std::exception& e) {
        log()->warn("{}{}", what, e.what());
        throw ApiError::whole_body(500, {{"error", e.what()}});
    }
}

}  // namespace

std::string _norm_val(std::string_view value) {
    if (trimmed(value).empty()) return "";
    return species_fold(value);
}

long long _safe_int(std::string_view cell) {
    const std::string_view t = trimmed(cell);
    if (t.empty()) return 0;
    // The whole-number reading goes first because a double is exact only up to 2^53 and would
    // round longer integers. "12.7" fails here and becomes 12 on the next line.
    if (auto n = text::parse_int(t)) return *n;
    if (auto d = text::parse_double(t); d && std::isfinite(*d)) return clamp_to_whole(*d);
    std::size_t i = 0;
    while (i < t.size() && !std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    long long n = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
        // Tested before the multiplication: with n at most (max - 9) / 10, n * 10 + 9 still fits.
        // Longer digit runs stop at the maximum.
        if (n > (std::numeric_limits<long long>::max() - 9) / 10) return std::numeric_limits<long long>::max();
        n = n * 10 + (t[i] - '0');
    }
    return n;
}

Columns::Columns(const TextTable& table) : table_(&table) {
    for (std::size_t c = 0; c < table.column_count(); ++c)
        by_name_.emplace_back(database::normalize_col_name(table.columns()[c]), c);
}

// The given names are compared as they stand, so they must be passed in normalised form: "FEMEAS",
// not "FÊMEAS". When two columns share a name, the first in file order with a non-blank cell wins.
// The text is returned untrimmed.
std::string_view Columns::_row_value(std::size_t row, std::initializer_list<std::string_view> names) const {
    for (std::string_view name : names) {
        for (const auto& [normalised, c] : by_name_) {
            if (normalised != name) continue;
            const std::string_view v = table_->cell(row, c);
            if (!trimmed(v).empty()) return v;
        }
    }
    return {};
}

// "MACHOS" 7 and "FEMEAS" 5 add 12 when "TOTAL" is blank or 0; with "TOTAL" 20 the row adds 20 and
// the other two are not read.
long long summarize_balanca_realizado(const TextTable& rows, std::string_view species, std::string_view today) {
    long long sum = 0;
    for_today_rows(rows, species, today, [&](const Columns& cols, std::size_t r) {
        const long long total = _safe_int(cols._row_value(r, {"TOTAL"}));
        sum +=
            total > 0 ? total : _safe_int(cols._row_value(r, {"MACHOS"})) + _safe_int(cols._row_value(r, {"FEMEAS"}));
    });
    return sum;
}

// Rows of 10 and 5, then one marked "S", then one of 4 take the sum through 10, 15, 0 and 4, so
// the answer is 4. The marked row's own "TOTAL" is not counted. File order decides, so the rows
// must not be reordered.
long long summarize_lote_lancado(const TextTable& rows, std::string_view species, std::string_view ferro,
                                 std::string_view today) {
    const std::string brand = text::upper(text::trim(ferro));
    // Only the rows after the last closed mark count, so a running sum that
    // restarts at each mark gives the open lot in one pass.
    bool any = false, last_closed = false;
    long long open_lot = 0;
    for_today_rows(rows, species, today, [&](const Columns& cols, std::size_t r) {
        if (!equals_upper(cols._row_value(r, {"FERRO"}), brand)) return;
        any = true;
        if (equals_upper(cols._row_value(r, {"LOTE_FECHADO"}), "S")) {
            open_lot = 0;
            last_closed = true;
            return;
        }
        last_closed = false;
        open_lot += _safe_int(cols._row_value(r, {"TOTAL"}));
    });
    return !any || last_closed ? 0 : open_lot;
}

// A failing goal is caught on its own and counts as 0, so "realizado" still reaches the app. That
// figure comes from the scale file, unlike metas::realizado_do_dia, which reads the record file. A
// goal of 100 with 120 done gives "restante" 0.
Json balanca_summary(std::string_view species, const std::optional<std::string>& company) {
    require_company(company);
    return logged("Erro no balanca/summary: ", [&] {
        long long meta = 0;
        try {
            meta = metas::get_meta_visualizador(species, company);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
        const auto rows = scale_rows(company);
        const long long realizado = summarize_balanca_realizado(*rows, species, today_text("%d/%m/%Y"));
        return Json{{"meta", meta}, {"realizado", realizado}, {"restante", std::max(0LL, meta - realizado)}};
    });
}

Json balanca_lote_stats(std::string_view species, std::string_view ferro, const std::optional<std::string>& company) {
    require_company(company);
    return logged("Erro no balanca/lote-stats: ", [&] {
        // Holding the shared pointer keeps the table alive until the sum is done.
        const auto rows = scale_rows(company);
        return Json{{"lancado", summarize_lote_lancado(*rows, species, ferro, today_text("%d/%m/%Y"))}};
    });
}

}  // namespace server::floor::resumos
