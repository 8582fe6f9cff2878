/*
 * Turns livestock records into the contexts printed on corral sheets, and works out the output
 * folder and file-name prefix for corral documents. Control enters at build_fichas: a record with
 * males and females in different corrals is split in two, the results are grouped by corral and
 * GTA, a context is filled per group, and the contexts are sorted. Notes and photos come from JSON
 * maps keyed "brand||corral||sex", which are matched from the narrowest key to the brand alone.
 * Map keys and record values pass through the same normalising functions, so a change to one of
 * those affects grouping, matching and printing together. Apart from the configured reports
 * folder, results depend on the arguments, the files on disk and, for undated records, the local
 * clock.
 */
#include "documents/sheets/ficha_curral_data.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"

namespace ficha_curral_data {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// Digits as a number, saturating instead of overflowing.
long long digits_value(std::string_view digits) {
    long long v = 0;
    for (char c : digits) {
        if (!is_digit(c)) continue;
        // With v at or below this bound, v * 10 + 9 still fits in a long long, so the next step
        // cannot overflow.
        if (v > (LLONG_MAX - 9) / 10) return LLONG_MAX;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A subset of strptime as Python reads it: %Y exactly four digits; %m %d %H %M %S
// one or two digits; every other character literal; the whole text must match.
struct Fields {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Checks the calendar, leap years included: 29/02/2024 passes and 29/02/2023 does not. The month
// test must come first because the month indexes the table.
bool days_ok(int y, int m, int d) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::optional<Fields> parse_time(std::string_view s, std::string_view fmt) {
    Fields f;
    size_t i = 0;
    for (size_t k = 0; k < fmt.size(); ++k) {
        // Literal characters must match exactly, and a lone "%" at the end of the format also
        // counts as a literal.
        if (fmt[k] != '%' || k + 1 >= fmt.size()) {
            if (i >= s.size() || s[i] != fmt[k]) return std::nullopt;
            ++i;
            continue;
        }
        const char conv = fmt[++k];
        // Digits are taken greedily up to the field's width, so "3/5/2024" and "03/05/2024" both
        // fit "%d/%m/%Y". A two-digit year is refused, which keeps "03/05/24" from being read as
        // the year 24.
        const size_t max_digits = conv == 'Y' ? 4 : 2;
        size_t n = 0;
        while (n < max_digits && i + n < s.size() && is_digit(s[i + n])) ++n;
        if (n == 0 || (conv == 'Y' && n != 4)) return std::nullopt;
        const int v = static_cast<int>(digits_value(s.substr(i, n)));
        i += n;
        switch (conv) {
            case 'Y': f.year = v; break;
            case 'm': f.month = v; break;
            case 'd': f.day = v; break;
            case 'H': f.hour = v; break;
            case 'M': f.minute = v; break;
            case 'S': f.second = v; break;
            default: return std::nullopt;
        }
    }
    // Leftover text rejects the match, so callers cut off suffixes such as fractions or zone
    // offsets beforehand.
    if (i != s.size()) return std::nullopt;
    // Seconds up to 61 pass, the range Python's strptime accepts for leap seconds. Fields the
    // format doesn't name keep their defaults, and 1900-01-01 is a valid day, so formats with only
    // a time get through the date check.
    if (!days_ok(f.year, f.month, f.day) || f.hour > 23 || f.minute > 59 || f.second > 61) return std::nullopt;
    return f;
}

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::string first_word(std::string_view s) {
    auto words = text::split_ws(s);
    return words.empty() ? std::string() : words.front();
}

// The text after `tag` (blanks skipped) up to the next blank.
std::string after_tag(std::string_view s, std::string_view tag) {
    // For "M: A1 F: B2", the tag "M:" gives "A1" and "F:" gives "B2"; a missing tag gives an empty
    // string.
    size_t p = s.find(tag);
    if (p == std::string_view::npos) return {};
    p += tag.size();
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    size_t e = p;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t' && s[e] != '\n' && s[e] != '\r') ++e;
    return std::string(s.substr(p, e - p));
}

// Records are the outer loop, so an earlier record's last-choice column wins over a later record's
// first-choice one. Empty when no record has a value in the listed columns.
std::string primeiro(const Records& group, std::initializer_list<std::string_view> cols) {
    for (const Record& r : group)
        for (auto c : cols)
            if (auto v = _valor(r, c); !v.empty()) return v;
    return {};
}

// Keeps first-seen order, which decides the printed order of brands, notes and photos, and drops
// empty values.
void add_distinct(std::vector<std::string>& out, std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
}

std::string count_text(long long n) { return n == 0 ? std::string() : std::to_string(n); }

// Counts add up without overflowing: a typo of twenty digits stays a huge number.
long long somar(long long a, long long b) {
    long long out = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which limit to return.
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? LLONG_MAX : LLONG_MIN;
}

// The form in which brands are compared and printed. Map keys and records must both go through it,
// or a brand's notes and photos would not be found.
std::string brand_key(std::string_view brand) { return utils::formatar_para_impressao(text::trim(brand)); }
std::string corral_key(std::string_view corral) { return utils::extrair_curral_principal(corral); }

// A map value as text.
std::string json_text(const Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return text::trim(v.get<std::string>());
    // Booleans are spelled as Python prints them; numbers and nested values fall through to their
    // JSON text, so 12 becomes "12".
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return text::trim(v.dump());
}

using LookupKey = std::tuple<std::string, std::string, std::string>;  // brand, corral, sex

// Splits each "brand||corral||sex" key of a map into its three comparison keys;
// a later entry with the same keys replaces an earlier one.
template <typename Value, typename Read>
std::map<LookupKey, Value> build_lookup(const Json& map, Read read) {
    std::map<LookupKey, Value> lookup;
    if (!map.is_object()) return lookup;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto parts = text::split(it.key(), "||");
        // Padding to three parts lets short keys stand for broader entries: "B1" becomes (B1, "",
        // "") and applies to the whole brand, while "B1||A2" covers both sexes in that corral.
        // Parts beyond the third are ignored.
        parts.resize(std::max<size_t>(parts.size(), 3));
        LookupKey k{brand_key(parts[0]), corral_key(parts[1]), _chave_sexo(text::trim(parts[2]))};
        if (std::get<0>(k).empty()) continue;
        std::optional<Value> v = read(it.value());
        // An entry the reader refuses is left out of the lookup altogether, so a broader entry can
        // serve in its place and an earlier entry with the same keys stays.
        if (!v) continue;
        lookup[k] = std::move(*v);
    }
    return lookup;
}

// Walks the sheet's records, brand by brand, corral and sexes present, and
// hands each first-met combination's best matching lookup entry to `take`:
// (brand, corral, sex), then (brand, corral), (brand, sex), brand alone.
template <typename Value, typename Take>
void walk_matches(const Records& group, const std::map<LookupKey, Value>& lookup, Take take) {
    if (lookup.empty()) return;
    std::set<LookupKey> met;
    for (const Record& r : group) {
        const std::string b = brand_key(_valor(r, "FERRO"));
        if (b.empty()) continue;
        const std::string c = corral_key(_resolve_curral_from_row(r));
        std::vector<std::string> sexes;
        // Only sexes with a positive head count are looked up. A record with 5 males and no
        // females asks for "MACHO" alone; one with no counts asks with an empty sex, which matches
        // only entries not tied to a sex.
        if (_contar(_valor(r, "MACHOS")) > 0) sexes.push_back("MACHO");
        if (_contar(_valor_alt(r, "FÊMEAS", "FEMEAS")) > 0) sexes.push_back("FEMEA");
        if (sexes.empty()) sexes.push_back("");
        for (const std::string& s : sexes) {
            // A combination already handled is skipped, so several records of the same brand,
            // corral and sex hand over their entry once.
            if (!met.insert({b, c, s}).second) continue;
            for (const LookupKey& k : {LookupKey{b, c, s}, LookupKey{b, c, ""}, LookupKey{b, "", s},
                                       LookupKey{b, "", ""}}) {
                if (auto it = lookup.find(k); it != lookup.end()) {
                    take(it->second);
                    // The first hit ends the search, so a narrow entry replaces the broader ones
                    // and is not added to them. This holds even when its value is empty.
                    break;
                }
            }
        }
    }
}

}  // namespace

// ---- value rules ----

std::string _valor(const Record& r, std::string_view col) {
    auto it = r.find(col);
    if (it == r.end()) return {};
    std::string v = text::trim(it->second);
    const std::string low = text::lower(v);
    // The comparison ignores case, so "NaN" and "None" left by a data export also read as empty.
    if (low == "nan" || low == "none") return {};
    return v;
}

std::string _valor_alt(const Record& r, std::string_view col, std::string_view alternate) {
    // The choice depends on the column being present, not filled: an existing but empty first
    // column hides the alternate. _expand_row_by_curral relies on this when it blanks a sex.
    return r.find(col) != r.end() ? _valor(r, col) : _valor(r, alternate);
}

long long _contar(std::string_view raw) {
    const std::string s = text::replace_all(text::trim(raw), ",", ".");
    if (s.empty()) return 0;
    // Infinite and NaN values are not accepted as numbers; they drop to the digit scan below,
    // which finds no digits and gives 0.
    if (auto d = text::parse_double(s); d && std::isfinite(*d)) {
        const double whole = std::trunc(*d);
        // Converting a double outside the range of long long is undefined behaviour, so values
        // near the limits (about 9.22e18) are clamped before the cast.
        if (whole >= 9.2e18) return LLONG_MAX;
        if (whole <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(whole);
    }
    std::string digits;
    for (char c : s)
        if (is_digit(c)) digits.push_back(c);
    return digits_value(digits);
}

std::string _clean_gta(std::string_view gta) {
    // Grouping and printing both use this form, so records marked "0", "-" or "sem gta" in the
    // same corral share one sheet with a blank GTA.
    std::string g = text::upper(text::trim(gta));
    if (g.empty() || g == "0" || g == "-" || g == "SEM GTA") return {};
    return g;
}

std::string _resolve_curral_from_row(const Record& r) {
    // "CURRAL" comes first, so the corral written there by _expand_row_by_curral decides the group
    // of a split record.
    for (const std::string& c : {_valor(r, "CURRAL"), _valor(r, "CURRAL_MACHOS"),
                                 _valor_alt(r, "CURRAL_FEMEAS", "CURRAL_FÊMEAS")})
        if (!c.empty()) return utils::extrair_curral_principal(c);
    return {};
}

std::string _nome_especie(std::string_view especie) {
    // The first three letters decide, so abbreviations such as "cap" resolve to the full name; an
    // unlisted species is kept in upper case.
    std::string e = text::upper(text::trim(especie));
    if (e.rfind("BOV", 0) == 0) return "BOVINO";
    if (e.rfind("SUI", 0) == 0) return "SUINO";
    if (e.rfind("CAP", 0) == 0) return "CAPRINO";
    if (e.rfind("OVI", 0) == 0) return "OVINO";
    return e;
}

std::string _chave_sexo(std::string_view sexo) {
    // Only the initial counts, so "M", "macho" and "Fêmea" all resolve without accent handling. An
    // empty result in a map key means the entry is not limited to one sex.
    std::string s = text::upper(text::trim(sexo));
    if (!s.empty() && s[0] == 'M') return "MACHO";
    if (!s.empty() && s[0] == 'F') return "FEMEA";
    return {};
}

std::optional<std::tuple<int, int, int>> _ler_dia(std::string_view data) {
    std::string w = first_word(data);
    // Ten characters hold a full date, so an ISO timestamp such as "2024-05-03T14:05:09" is cut to
    // "2024-05-03" before matching.
    if (w.size() > 10) w.resize(10);
    for (const char* fmt : {"%d/%m/%Y", "%Y-%m-%d"})
        if (auto f = parse_time(w, fmt)) return std::tuple{f->year, f->month, f->day};
    return std::nullopt;
}

std::string _formatar_data(std::string_view data) {
    if (auto d = _ler_dia(data)) {
        auto [y, m, dd] = *d;
        return two(dd) + "/" + two(m) + "/" + std::to_string(y);
    }
    return std::string(data);
}

std::string _formatar_hora(std::string_view hora) {
    std::string s(hora);
    // A trailing zone offset ("+03:00", "-03:00") is dropped.
    if (s.size() >= 6) {
        std::string_view tail(s.data() + s.size() - 6, 6);
        if ((tail[0] == '+' || tail[0] == '-') && is_digit(tail[1]) && is_digit(tail[2]) && tail[3] == ':' &&
            is_digit(tail[4]) && is_digit(tail[5]))
            s.resize(s.size() - 6);
    }
    // Nineteen characters cover "YYYY-MM-DDTHH:MM:SS", so fractions of a second after a full
    // timestamp are cut off: "2024-05-03T14:05:09.123" gives "14:05". The hour is printed as
    // written, without conversion between zones.
    const std::string first19 = s.substr(0, 19);
    for (const char* fmt : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%H:%M:%S"})
        if (auto f = parse_time(first19, fmt)) return two(f->hour) + ":" + two(f->minute);
    // Matched against the whole remaining text, so "9:5" becomes "09:05" while "14:05 x" is
    // returned unchanged.
    if (auto f = parse_time(s, "%H:%M")) return two(f->hour) + ":" + two(f->minute);
    return std::string(hora);
}

// ---- the sheets ----

Records _expand_row_by_curral(const Record& r) {
    // The corral for one sex comes from its own column, else from an "M:" or "F:" tag inside
    // "CURRAL", else from the main corral. Later steps compare the cleaned names.
    const std::string curral = _valor(r, "CURRAL");
    std::string machos_c = _valor(r, "CURRAL_MACHOS");
    if (machos_c.empty()) machos_c = after_tag(curral, "M:");
    std::string femeas_c = _valor_alt(r, "CURRAL_FEMEAS", "CURRAL_FÊMEAS");
    if (femeas_c.empty()) femeas_c = after_tag(curral, "F:");
    const std::string principal = utils::extrair_curral_principal(curral);
    machos_c = utils::extrair_curral_principal(machos_c);
    femeas_c = utils::extrair_curral_principal(femeas_c);
    if (machos_c.empty()) machos_c = principal;
    if (femeas_c.empty()) femeas_c = principal;

    const long long machos = _contar(_valor(r, "MACHOS"));
    const long long femeas = _contar(_valor_alt(r, "FÊMEAS", "FEMEAS"));
    // A split needs two different known corrals and a positive count of both sexes; otherwise the
    // record goes through untouched, with its own "TOTAL".
    if (machos_c.empty() || femeas_c.empty() || machos_c == femeas_c || machos <= 0 || femeas <= 0) return {r};

    // With 5 males in A1 and 3 females in B2, this gives one record for A1 with total 5 and one
    // for B2 with total 3. "TOTAL" must be rewritten in both, or the full 8 would be counted on
    // each sheet.
    Record m = r, f = r;
    m["CURRAL"] = m["CURRAL_MACHOS"] = machos_c;
    // Set to empty rather than erased: a present column keeps _valor_alt from falling back to the
    // other spelling, which may still hold the original value. The same goes for "FÊMEAS" below.
    m["CURRAL_FEMEAS"] = "";
    m["MACHOS"] = m["TOTAL"] = std::to_string(machos);
    m["FÊMEAS"] = "";
    f["CURRAL"] = f["CURRAL_FEMEAS"] = femeas_c;
    f["CURRAL_MACHOS"] = "";
    f["MACHOS"] = "";
    f["FÊMEAS"] = f["TOTAL"] = std::to_string(femeas);
    return {std::move(m), std::move(f)};
}

std::string _resolve_group_key(const Record& r) {
    const std::string curral = _resolve_curral_from_row(r);
    const std::string gta = _clean_gta(_valor_alt(r, "G.T.A.", "GTA"));
    if (!curral.empty()) return curral + "::" + gta;
    // Records without a corral are kept apart by source file and row index, so unrelated batches
    // don't merge onto one sheet. Those lacking both still group by GTA.
    std::string file = _valor(r, "_SOURCE_FILE"), idx = _valor(r, "_ORIGINAL_IDX");
    return "SEM_CURRAL::" + gta + "::" + (file.empty() ? "SEM_ARQUIVO" : file) + "::" +
           (idx.empty() ? "SEM_IDX" : idx);
}

std::vector<Records> _build_grouped_rows(const Records& rows) {
    std::vector<Records> groups;
    std::unordered_map<std::string, size_t> index;
    for (const Record& row : rows) {
        for (Record& r : _expand_row_by_curral(row)) {
            const std::string key = _resolve_group_key(r);
            // The map stores positions, not pointers, because the vector of groups may reallocate
            // as it grows. groups.size() is the position a new group is about to take.
            auto [it, fresh] = index.try_emplace(key, groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(std::move(r));
        }
    }
    return groups;
}

std::string _build_observacoes_por_ferro(const Records& group, const Json& observacoes_por_ferro) {
    // An emptied entry stays in the lookup: the clerk cleared the text for that
    // brand, corral or sex, so a broader entry must not print there instead.
    auto lookup = build_lookup<std::string>(observacoes_por_ferro,
                                            [](const Json& v) -> std::optional<std::string> { return json_text(v); });
    std::vector<std::string> texts;
    walk_matches(group, lookup, [&](const std::string& t) {
        // Empty text has already done its work by stopping the search for a broader entry, so here
        // it is only kept from printing.
        if (!t.empty()) add_distinct(texts, t);
    });
    return text::join(texts, "\n");
}

std::vector<std::string> _build_imagens_por_ferro(const Records& group, const Json& imagens_por_ferro) {
    using Paths = std::vector<std::string>;
    auto lookup = build_lookup<Paths>(imagens_por_ferro, [](const Json& v) -> std::optional<Paths> {
        if (!v.is_array()) return std::nullopt;
        Paths kept;
        for (const Json& item : v) {
            std::string p = json_text(item);
            std::error_code ec;
            // The error_code form of exists reports a failed check as false instead of throwing,
            // so an unreachable path is dropped and the sheet is still built.
            if (!p.empty() && fs::exists(fs::path(p), ec)) add_distinct(kept, p);
        }
        // Unlike a cleared observation, an entry with no existing files is dropped from the
        // lookup, which lets the photos of a broader entry appear.
        if (kept.empty()) return std::nullopt;
        return kept;
    });
    Paths out;
    walk_matches(group, lookup, [&](const Paths& ps) {
        for (const std::string& p : ps) add_distinct(out, p);
    });
    return out;
}

FichaPageContext _build_page_context(const Records& group, const Json& observacoes_por_ferro) {
    FichaPageContext ctx;
    if (group.empty()) return ctx;
    std::vector<std::string> especies, ferros;
    long long machos = 0, femeas = 0, total = 0;
    for (const Record& r : group) {
        add_distinct(especies, _nome_especie(_valor_alt(r, "ESPÉCIE", "ESPECIE")));
        add_distinct(ferros, brand_key(_valor(r, "FERRO")));
        machos = somar(machos, _contar(_valor(r, "MACHOS")));
        femeas = somar(femeas, _contar(_valor_alt(r, "FÊMEAS", "FEMEAS")));
        total = somar(total, _contar(_valor(r, "TOTAL")));
    }
    // Corral and GTA can be read from the first record because they are part of the group key and
    // so are the same throughout the group.
    ctx.curral_numero = _resolve_curral_from_row(group.front());
    ctx.especie_animal = especies.empty() ? std::string() : especies.front();

    // Up to three brands are joined with " / ", and four or more print as "VARIOS". The header
    // text built below still lists them all: four brands give a line of three and a line of one.
    if (ferros.size() == 1) ctx.numero_lote = ferros.front();
    else if (ferros.size() <= 3) ctx.numero_lote = text::join(ferros, " / ");
    else ctx.numero_lote = "VARIOS";
    std::vector<std::string> lines;
    for (size_t i = 0; i < ferros.size(); i += 3)
        lines.push_back(text::join(std::vector<std::string>(ferros.begin() + i,
                                                            ferros.begin() + std::min(i + 3, ferros.size())),
                                   "   "));
    ctx.ferros_cabecalho = text::join(lines, "\n");

    ctx.gta_numero = _clean_gta(_valor_alt(group.front(), "G.T.A.", "GTA"));
    ctx.qtd_machos = count_text(machos);
    ctx.qtd_femeas = count_text(femeas);
    // The summed "TOTAL" column wins when positive; otherwise males plus females are used. The
    // choice is made for the group as a whole, not per record.
    ctx.total_animais = count_text(total > 0 ? total : somar(machos, femeas));
    ctx.procedencia_destino = primeiro(group, {"MUNICÍPIO (ORIGEM)", "MUNICIPIO (ORIGEM)", "MUNICIPIO_ORIGEM"});
    ctx.nome_fazenda = primeiro(group, {"NOME DA FAZENDA", "NOME_DA_FAZENDA"});
    ctx.nome_proprietario = primeiro(group, {"PROP. (ORIGEM)", "PROPRIETARIO", "PROPRIETÁRIO"});
    if (auto d = primeiro(group, {"DATA"}); !d.empty()) ctx.data_chegada = _formatar_data(d);
    if (auto h = primeiro(group, {"HORA"}); !h.empty()) ctx.hora_chegada = _formatar_hora(h);
    ctx.assinatura_responsavel_recebimento =
        primeiro(group, {"RESP. RECEBIMENTO", "RESP_RECEBIMENTO", "RESPONSAVEL RECEBIMENTO"});
    ctx.observacao_conteudo = _build_observacoes_por_ferro(group, observacoes_por_ferro);
    ctx._sort_curral = ctx.curral_numero;
    ctx._sort_gta = ctx.gta_numero;
    return ctx;
}

CurralSortKey _curral_sort_key(std::string_view curral) {
    // Larger than ordinary corral numbers, so a name without digits sorts after numbered ones with
    // the same text: A2, A10, A.
    constexpr long long SEM_NUMERO = 1000000000;
    const std::string c = text::upper(curral);
    if (c.empty()) return {1, "", SEM_NUMERO};
    size_t letters = 0;
    while (letters < c.size() && is_upper_ascii(c[letters])) ++letters;
    // Comparing the number as a number puts "A2" before "A10", and a purely numeric name has empty
    // text, so it sorts ahead of lettered ones. The size check is needed because all_of is true on
    // an empty range, which would let "A" through with no digits.
    if (letters < c.size() && std::all_of(c.begin() + static_cast<long>(letters), c.end(), is_digit))
        return {0, c.substr(0, letters), digits_value(std::string_view(c).substr(letters))};
    // Other shapes use their first run of digits as the number and the rest as text: "2B" gives
    // text "B" and number 2.
    auto first = std::find_if(c.begin(), c.end(), is_digit);
    if (first == c.end()) return {0, c, SEM_NUMERO};
    auto last = std::find_if_not(first, c.end(), is_digit);
    const std::string run(first, last);
    return {0, text::replace_all(c, run, ""), digits_value(run)};
}

std::vector<FichaPageContext> build_fichas(const Records& rows, const Json& observacoes_por_ferro,
                                           const Json& imagens_por_ferro) {
    // A static null value, so the references below stay valid; build_lookup turns it into an empty
    // lookup and walk_matches then returns at once.
    static const Json none;
    const Json& obs = observacoes_por_ferro.is_object() && !observacoes_por_ferro.empty() ? observacoes_por_ferro : none;
    const Json& imgs = imagens_por_ferro.is_object() && !imagens_por_ferro.empty() ? imagens_por_ferro : none;
    std::vector<FichaPageContext> fichas;
    for (const Records& group : _build_grouped_rows(rows)) {
        FichaPageContext ctx = _build_page_context(group, obs);
        ctx._imagens = _build_imagens_por_ferro(group, imgs);
        fichas.push_back(std::move(ctx));
    }
    // Corral order comes first, with sheets lacking a corral at the end, then GTA compared as
    // text, so a blank GTA leads its corral. The stable sort keeps sheets that tie in the order
    // their first records arrived.
    std::stable_sort(fichas.begin(), fichas.end(), [](const FichaPageContext& a, const FichaPageContext& b) {
        auto ka = _curral_sort_key(a._sort_curral), kb = _curral_sort_key(b._sort_curral);
        if (ka != kb) return ka < kb;
        return a._sort_gta < b._sort_gta;
    });
    return fichas;
}

// ---- where corral documents go ----

fs::path _resolve_output_dir(const Records& rows, const std::optional<fs::path>& folder) {
    if (folder && !folder->empty()) {
        fs::create_directories(*folder);
        return *folder;
    }
    std::optional<std::tuple<int, int, int>> day;
    // Stops at the first readable date, so later records with other days don't affect the folder.
    for (const Record& r : rows)
        if ((day = _ler_dia(_valor(r, "DATA")))) break;
    if (!day) {
        const std::tm tm = time_utils::local_tm();
        // tm counts years from 1900 and months from 0, hence the two offsets.
        day = std::tuple{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    }
    auto [y, m, d] = *day;
    const fs::path dir = config::globals().RELATORIOS_SALVOS_DIR / (std::to_string(y) + "-" + two(m) + "-" + two(d));
    fs::create_directories(dir);
    return dir;
}

std::string _limpar_prefixo(std::string_view prefix) {
    std::string out;
    // Works byte by byte, so accented letters in UTF-8 are dropped whole, not replaced: "Lote Nº
    // 5/" becomes "Lote_N_5".
    for (char c : text::trim(prefix)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = '_';
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '.' ||
                          c == '-';
        if (keep) out.push_back(c);
    }
    // Stripping the ends after filtering also removes leading dots exposed by dropped slashes:
    // "../x" becomes "..x" and then "x". The result can be empty, as with "---".
    const auto strip = [](char c) { return c == '.' || c == '_' || c == '-'; };
    while (!out.empty() && strip(out.front())) out.erase(out.begin());
    while (!out.empty() && strip(out.back())) out.pop_back();
    return out;
}

}  // namespace ficha_curral_data
