// The tab "FICHAS DE CURRAL": observations by brand, corral and sex.

#include "ui/documents/rh_fichas_curral.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "ui/documents/rh_fotos_fichas.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace fichas {

namespace {

// Removes the leading word only when it stands whole: with FERRO, "Ferro 745" gives "745", a lone
// "ferro" gives an empty string, and "Ferrovia" stays as it is. The comparison runs on the
// upper-cased text, so the word passed in must be upper case already.
std::string sem_palavra_inicial(std::string s, std::string_view palavra) {
    s = text::trim(s);
    const std::string up = text::upper(s);
    if (up.rfind(palavra, 0) == 0 && (up.size() == palavra.size() || up[palavra.size()] == ' '))
        s = text::trim(s.substr(palavra.size()));
    return s;
}

// Head counts come as free text. A decimal comma is read as a point and the fraction is cut, so
// "12,5" counts as 12. Text that is not a number falls back to its digits, so "lote 12" also gives
// 12, and text without digits gives 0.
long long contagem(const std::string& v) {
    const std::string t = text::replace_all(text::trim(v), ",", ".");
    if (auto d = text::parse_double(t); d && std::isfinite(*d)) return static_cast<long long>(*d);
    std::string digits;
    for (char c : t)
        if (c >= '0' && c <= '9') digits += c;
    // Fewer than 18 digits keeps the value inside long long, so stoll cannot throw out_of_range
    // here.
    if (!digits.empty() && digits.size() < 18) return std::stoll(digits);
    return 0;
}

}  // namespace

// Puts a brand into the form used in observation keys and in the index, so that different
// spellings meet. Leading zeros go only when the whole brand is digits: "007" becomes "7" and
// "000" becomes "0", while a brand holding a letter keeps its zeros.
std::string normalizar_ferro(std::string_view ferro) {
    std::string f = text::trim(utils::formatar_para_impressao(text::trim(ferro)));
    if (text::is_ascii_digits(f)) {
        const auto nz = f.find_first_not_of('0');
        f = nz == std::string::npos ? "0" : f.substr(nz);
    }
    return f;
}

// Looks at the first letter only, so "m", "Macho" and "MACHOS" all become MACHO. Text starting
// with another letter gives the empty string, which the keys treat as no sex given.
std::string normalizar_sexo(std::string_view sexo) {
    const std::string s = text::upper(text::trim(sexo));
    if (s.empty()) return "";
    if (s[0] == 'M') return "MACHO";
    if (s[0] == 'F') return "FEMEA";
    return "";
}

std::string normalizar_curral(std::string_view curral) {
    return text::trim(utils::extrair_curral_principal(text::trim(curral)));
}

// Builds the map key from the normalized parts, as short as the choice allows: "745", "745||4" or
// "745||4||MACHO". When a sex is given without a corral, the middle part stays empty
// ("745||||MACHO"), so the sex keeps its third position for ler_chave.
std::string obs_key(std::string_view ferro, std::string_view curral, std::string_view sexo) {
    const std::string f = normalizar_ferro(ferro), c = normalizar_curral(curral), s = normalizar_sexo(sexo);
    if (!s.empty()) return f + "||" + c + "||" + s;
    if (!c.empty()) return f + "||" + c;
    return f;
}

// Reverse of obs_key: parts that are absent stay empty. The corral is only trimmed here, whereas
// obs_key also reduces it to its main corral.
Chave ler_chave(std::string_view key) {
    auto parts = text::split(key, "||");
    Chave c;
    if (!parts.empty()) c.ferro = normalizar_ferro(parts[0]);
    if (parts.size() > 1) c.curral = text::trim(parts[1]);
    if (parts.size() > 2) c.sexo = normalizar_sexo(parts[2]);
    return c;
}

// This text does more than label rows: clicking a search option copies it into the search entry,
// and interpretar_busca must read it back. A change to the " - Curral " separator or to the sex
// suffix has to be made in both.
std::string texto_da_chave(const Chave& c) {
    std::string t = "Ferro " + c.ferro;
    if (!c.curral.empty()) t += " - Curral " + c.curral;
    if (c.sexo == "MACHO") t += " (Machos)";
    if (c.sexo == "FEMEA") t += " (Fêmeas)";
    return t;
}

// Reads typed text or a label made by texto_da_chave. "Ferro 745 - Curral 4 (Machos)" first gives
// up the suffix as MACHO, then splits at the separator into brand 745 and corral 4. Without the
// separator, the remaining text is taken as the brand.
Chave interpretar_busca(std::string_view texto) {
    Chave c;
    // A long dash becomes a hyphen, so both ways of typing the label reach the same separator
    // search.
    std::string t = text::replace_all(text::trim(texto), "—", "-");
    if (t.empty()) return c;
    if (!t.empty() && t.back() == ')') {
        if (auto open = t.rfind('('); open != std::string::npos) {
            // The length leaves out both parentheses: "745 (M)" has 7 characters with the opening
            // one at 4, so 7 - 4 - 2 = 1 character is read.
            c.sexo = normalizar_sexo(t.substr(open + 1, t.size() - open - 2));
            t = text::trim(t.substr(0, open));
        }
    }
    const std::string up = text::upper(t);
    if (auto pos = up.find(" - CURRAL "); pos != std::string::npos) {
        c.ferro = sem_palavra_inicial(t.substr(0, pos), "FERRO");
        // Skipping 3 characters passes over " - " and leaves the corral word in place for
        // sem_palavra_inicial to remove.
        c.curral = normalizar_curral(sem_palavra_inicial(t.substr(pos + 3), "CURRAL"));
    } else {
        c.ferro = sem_palavra_inicial(t, "FERRO");
    }
    c.ferro = utils::formatar_para_impressao(c.ferro);
    return c;
}

// Brand and corral should arrive normalized, because the two broader lookups use them exactly as
// given. A result of "" can mean either no entry or an entry that was emptied.
std::string texto_atual(const Json& mapa, const Chave& c) {
    if (!mapa.is_object()) return "";
    // The most specific entry kept, even emptied: the clerk's edit for this
    // corral and sex wins over the brand's text.
    for (const std::string& k : {obs_key(c.ferro, c.curral, c.sexo), c.ferro + "||" + c.curral, c.ferro}) {
        auto it = mapa.find(k);
        if (it != mapa.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

void salvar_observacao(Json& mapa, const Chave& c, const std::string& texto) {
    // A map that is null or of another JSON type is replaced by an empty object, since a string
    // key can be assigned only into an object or null.
    if (!mapa.is_object()) mapa = Json::object();
    // The brand-only and brand||corral entries stay: they still name sheets the
    // new, more specific key does not (other corrals, other sexes).
    mapa[obs_key(c.ferro, c.curral, c.sexo)] = text::trim(texto);
}

// The first number counts keys, so one brand with sheets in two corrals adds two. The second
// leaves out entries whose text is blank, such as those created just to hold photos.
std::string texto_status(const Json& mapa) {
    if (!mapa.is_object() || mapa.empty()) return "Nenhum ferro cadastrado para Fichas de Curral.";
    std::size_t m = 0;
    for (auto it = mapa.begin(); it != mapa.end(); ++it)
        if (it->is_string() && !text::trim(it->get<std::string>()).empty()) ++m;
    return std::to_string(mapa.size()) + " ferro(s) cadastrado(s) | " + std::to_string(m) +
           " com observação preenchida";
}

std::vector<std::string> chaves_ordenadas(const Json& mapa) {
    std::vector<std::string> keys;
    if (!mapa.is_object()) return keys;
    for (auto it = mapa.begin(); it != mapa.end(); ++it) keys.push_back(it.key());
    // Comparing the length before the text puts numeric brands in number order: "9" comes before
    // "10", which plain text order would reverse. Keys of the same brand then follow by corral and
    // sex.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        const Chave x = ler_chave(a), y = ler_chave(b);
        return std::make_tuple(x.ferro.size(), x.ferro, x.curral, x.sexo) <
               std::make_tuple(y.ferro.size(), y.ferro, y.curral, y.sexo);
    });
    return keys;
}

// Finds brands that start with the typed text, ignoring case. Digits lose their leading zeros just
// as normalizar_ferro does, so "07" finds 7, 70 and 745. Blank input gives no options, which makes
// the caller hide the list.
std::vector<Opcao> filtrar(const Indice& indice, std::string_view texto) {
    std::vector<Opcao> out;
    std::string t = text::trim(texto);
    if (t.empty()) return out;
    if (text::is_ascii_digits(t)) {
        const auto nz = t.find_first_not_of('0');
        t = nz == std::string::npos ? "0" : t.substr(nz);
    }
    t = text::lower(t);
    // The pointers refer to keys inside the index, which is const here and so cannot move them
    // while the list is built.
    std::vector<const std::string*> ferros;
    for (const auto& [f, _] : indice.combos)
        if (text::lower(f).rfind(t, 0) == 0) ferros.push_back(&f);
    std::sort(ferros.begin(), ferros.end(),
              [](auto* a, auto* b) { return std::make_pair(a->size(), *a) < std::make_pair(b->size(), *b); });
    for (const std::string* f : ferros) {
        std::vector<std::pair<std::string, std::string>> combos(indice.combos.at(*f).begin(),
                                                                indice.combos.at(*f).end());
        std::sort(combos.begin(), combos.end(), [](const auto& a, const auto& b) {
            return std::make_tuple(a.first.size(), a.first, a.second) <
                   std::make_tuple(b.first.size(), b.first, b.second);
        });
        // A corral holding both males and females has two index entries but gives one option. The
        // option carries no sex, and the cap stops the work as soon as enough options are
        // collected.
        std::set<std::string> vistos;
        for (const auto& [curral, sexo] : combos) {
            if (!vistos.insert(curral).second) continue;
            out.push_back({texto_da_chave({*f, curral, ""}), *f, curral});
            if (out.size() >= MAX_OPCOES) return out;
        }
    }
    return out;
}

namespace {

// Instants as sortable whole numbers of local time (fields in order), without
// mktime: 20,000 rows sort in a few milliseconds.
constexpr long long SEM_INSTANTE = std::numeric_limits<long long>::max();

// Mixed-radix packing: each multiplier is larger than the biggest value of the field added after
// it (13 for months up to 12, 32 for days up to 31), so comparing two results compares the fields
// in order. Differences are not real durations. Year 9999 gives about 3.6e17, well below
// SEM_INSTANTE.
long long compor(int y, int mo, int d, int h, int mi, int s, int micros) {
    return ((((((static_cast<long long>(y) * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s) * 1000000LL) + micros;
}

// Reads exactly n digits and checks the bounds first. The output is written only on success, so a
// caller may chain several calls and trust the values once the whole chain is true.
bool digitos(std::string_view v, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > v.size()) return false;
    int x = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        x = x * 10 + (v[i] - '0');
    }
    out = x;
    return true;
}

// "%Y-%m-%d %H:%M:%S[.%f]".
std::optional<long long> instante_iso(std::string_view v) {
    int y, mo, d, h, mi, s;
    // The length test comes first, since the checks after it index up to position 16 without
    // looking at the size again.
    if (v.size() < 19 || v[4] != '-' || v[7] != '-' || v[10] != ' ' || v[13] != ':' || v[16] != ':')
        return std::nullopt;
    if (!digitos(v, 0, 4, y) || !digitos(v, 5, 2, mo) || !digitos(v, 8, 2, d) || !digitos(v, 11, 2, h) ||
        !digitos(v, 14, 2, mi) || !digitos(v, 17, 2, s))
        return std::nullopt;
    int micros = 0;
    if (v.size() > 19) {
        // Position 19 holds the point, so the fraction starts at 20. A text that ends right after
        // the point has n = 0 and is rejected, as are fractions longer than 6 digits.
        const std::size_t n = v.size() - 20;
        if (v[19] != '.' || n < 1 || n > 6 || !digitos(v, 20, n, micros)) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" becomes 500000 and ".123" becomes
        // 123000.
        for (std::size_t i = n; i < 6; ++i) micros *= 10;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return compor(y, mo, d, h, mi, s, micros);
}

// Fallback for rows without a usable timestamp. The date may be day/month/year or year-month-day,
// and a time glued to it after a space is dropped. A bad date gives no instant at all, while a bad
// time still keeps the day, at midnight.
std::optional<long long> instante_data_hora(std::string_view data, std::string_view hora) {
    std::string dia = text::trim(data);
    if (auto sp = dia.find(' '); sp != std::string::npos) dia = dia.substr(0, sp);
    dia = dia.substr(0, 10);
    int y, mo, d;
    // The two branches are empty because their conditions do the work: digitos fills day, month
    // and year while it tests. If the first form fails halfway, the second writes all three again
    // before it can succeed.
    if (dia.size() == 10 && dia[2] == '/' && dia[5] == '/' && digitos(dia, 0, 2, d) && digitos(dia, 3, 2, mo) &&
        digitos(dia, 6, 4, y)) {
    } else if (dia.size() == 10 && dia[4] == '-' && dia[7] == '-' && digitos(dia, 0, 4, y) && digitos(dia, 5, 2, mo) &&
               digitos(dia, 8, 2, d)) {
    } else {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    int h = 0, mi = 0, s = 0;
    const std::string hh = text::trim(hora);
    const bool hms = hh.size() == 8 && hh[2] == ':' && hh[5] == ':' && digitos(hh, 0, 2, h) && digitos(hh, 3, 2, mi) &&
                     digitos(hh, 6, 2, s);
    const bool hm = !hms && hh.size() == 5 && hh[2] == ':' && digitos(hh, 0, 2, h) && digitos(hh, 3, 2, mi);
    // A failed match may already have stored its first fields: "12:xx" leaves h at 12. Resetting
    // them makes any unreadable time midnight instead of a half-read one.
    if (!hms && !hm) h = mi = s = 0;
    if (hm) s = 0;
    if (h > 23 || mi > 59 || s > 59) h = mi = s = 0;
    return compor(y, mo, d, h, mi, s, 0);
}

// Supplies the species whose files are read. If the configuration throws or yields no usable
// names, two defaults keep the sheet working.
std::vector<std::string> especies_da_empresa() {
    std::vector<std::string> especies;
    try {
        for (auto& e : config::load_species())
            if (!text::trim(e).empty()) especies.push_back(text::trim(e));
    } catch (...) {}
    if (especies.empty()) especies = {"Bovino", "Suíno"};
    return especies;
}

}  // namespace

// Reads one cell by sorted position and fills in what the file itself leaves out: a blank species
// or source name comes from the file's own record, and a missing index column gives the row
// number. An index column that exists but is blank stays blank. The position is not checked, so i
// must be below ordem.size().
std::string Planilha::get(std::size_t i, std::string_view coluna) const {
    const auto [f, r] = ordem[i];
    const Fonte& fonte = fontes[f];
    const std::string v = fonte.tabela->get(r, coluna).str();
    if (coluna == "ESPÉCIE" && text::trim(v).empty()) return fonte.especie;
    if (coluna == "_SOURCE_FILE" && v.empty()) return fonte.arquivo;
    if (coluna == "_ORIGINAL_IDX" && !fonte.tabela->has_column(coluna)) return std::to_string(r);
    return v;
}

// The result has a key for each column of the combined sheet, even those this row's own file
// lacks.
Linha Planilha::linha(std::size_t i) const {
    Linha l;
    for (const auto& c : colunas) l[c] = get(i, c);
    return l;
}

// Merges the species files into one view without copying rows: fontes keeps the tables, colunas
// the union of their headers, and ordem the (file, row) pairs in time order. If there is nothing
// to show, erro carries the message and ordem stays empty, so callers test erro first.
Planilha ler_planilha() {
    Planilha p;
    bool algum = false;
    // These columns are present in the result even if no file has them, because other code expects
    // to find them.
    std::set<std::string> colunas = {"ESPÉCIE", "G.T.A.", "FERRO",        "CURRAL",       "MACHOS",
                                     "FÊMEAS",  "TOTAL",  "_SOURCE_FILE", "_ORIGINAL_IDX"};
    for (const auto& especie : especies_da_empresa()) {
        // The try covers one species at a time, so a file that fails to read costs only its own
        // rows and the others still load.
        try {
            auto path = database::get_csv_path(especie);
            std::error_code ec;
            if (!path || path->empty() || !fs::exists(*path, ec)) continue;
            auto read = database::safe_read_csv(*path);
            if (!read || read.table.empty()) continue;
            algum = true;
            for (const auto& c : read.table.columns()) colunas.insert(c);
            p.fontes.push_back(
                {std::make_shared<const TextTable>(std::move(read.table)), especie, path->filename().string()});
        } catch (...) {}
    }
    p.colunas.assign(colunas.begin(), colunas.end());
    if (!algum) {
        p.erro = "Não há dados nos CSVs das espécies cadastradas para gerar a planilha.";
        return p;
    }
    // Sort record for one row, computed once so the comparator never parses text. The file name is
    // a pointer, which keeps the record small; it refers to fontes, no longer growing at this
    // point, or to nomes_fonte.
    struct Chaves {
        long long t;
        long long idx;
        const std::string* file;
        std::uint32_t f, r;
    };
    std::vector<Chaves> chaves;
    for (std::uint32_t f = 0; f < p.fontes.size(); ++f) {
        const TextTable& t = *p.fontes[f].tabela;
        auto col = [&t](const char* nome) { return t.column_index(nome); };
        const auto c_mod = col("TIMESTAMP_MODIFICACAO"), c_gta = col("TIMESTAMP_GTA"), c_data = col("DATA"),
                   c_hora = col("HORA"), c_idx = col("_ORIGINAL_IDX"), c_src = col("_SOURCE_FILE");
        auto cell = [&t](std::optional<std::size_t> c, std::size_t r) {
            return c ? t.cell(r, *c).view() : std::string_view();
        };
        for (std::uint32_t r = 0; r < t.row_count(); ++r) {
            // The modification time wins, then the G.T.A. time, then DATA with HORA. The G.T.A.
            // time is tried only when the modification cell is blank: a filled cell that cannot be
            // read goes straight to DATA and HORA.
            std::string ts = text::trim(cell(c_mod, r));
            if (ts.empty()) ts = text::trim(cell(c_gta, r));
            std::optional<long long> inst;
            if (!ts.empty()) inst = instante_iso(ts);
            if (!inst) inst = instante_data_hora(cell(c_data, r), cell(c_hora, r));
            long long idx = r;
            if (c_idx) {
                // With an index column present, an unreadable or blank index gets this large value
                // and sorts after ordinary indexes of the same instant. The 1e15 limit below keeps
                // the conversion to long long within range.
                idx = 1000000000;
                if (auto d = text::parse_double(text::trim(cell(c_idx, r)));
                    d && std::isfinite(*d) && std::fabs(*d) < 1e15)
                    idx = static_cast<long long>(*d);
            }
            const std::string* file = &p.fontes[f].arquivo;
            if (c_src && !cell(c_src, r).empty()) {
                p.nomes_fonte.push_back(std::string(cell(c_src, r)));
                file = nullptr;  // resolved below, once the names stop moving
            }
            // A row without any readable date gets the largest value and lands at the end of the
            // sheet.
            chaves.push_back({inst.value_or(SEM_INSTANTE), idx, file, f, r});
        }
    }
    // Rows naming their own source file point into nomes_fonte, which is complete now.
    for (std::size_t i = 0, k = 0; i < chaves.size(); ++i)
        if (!chaves[i].file) chaves[i].file = &p.nomes_fonte[k++];
    if (chaves.empty()) {
        p.erro = "Não há dados para gerar a planilha.";
        return p;
    }
    // Time decides first, then the original index, then the file name. Being stable, the sort
    // leaves full ties in reading order: species order first, then row order within the file.
    std::stable_sort(chaves.begin(), chaves.end(), [](const Chaves& a, const Chaves& b) {
        if (a.t != b.t) return a.t < b.t;
        if (a.idx != b.idx) return a.idx < b.idx;
        return *a.file < *b.file;
    });
    p.ordem.reserve(chaves.size());
    for (const auto& c : chaves) p.ordem.emplace_back(c.f, c.r);
    return p;
}

// Expands the compact view into full rows, one map per row with all columns. That costs far more
// memory than the Planilha, so the brand index works on the Planilha directly.
LinhasPlanilha linhas_planilha() {
    LinhasPlanilha out;
    const Planilha p = ler_planilha();
    out.erro = p.erro;
    if (!p.erro.empty()) return out;
    out.rows.reserve(p.ordem.size());
    for (std::size_t i = 0; i < p.ordem.size(); ++i) out.rows.push_back(p.linha(i));
    return out;
}

// Groups the rows of one species by brand, corral and sex. A row with 10 males in corral 3 and 5
// females in corral 4 is entered twice, as (3, MACHO) and (4, FEMEA). A null or failed sheet gives
// an empty index, not an error.
Indice construir_indice(std::shared_ptr<const Planilha> p, const std::string& especie) {
    Indice idx;
    // The index stores row positions, not rows, so it must share ownership of the sheet those
    // positions refer to.
    idx.planilha = p;
    if (!p || !p->erro.empty()) return idx;
    // Accents, case and outer spaces are folded on both sides, so "Suíno" and "SUINO" name the
    // same species.
    const std::string alvo = text::upper(text::remove_accents(text::trim(especie)));
    // The columns of each file, looked up once.
    struct Cols {
        std::optional<std::size_t> esp, esp2, ferro, curral, cm, cf, cf2, machos, femeas, femeas2;
    };
    std::vector<Cols> cols;
    for (const auto& f : p->fontes) {
        const TextTable& t = *f.tabela;
        cols.push_back({t.column_index("ESPÉCIE"), t.column_index("ESPECIE"), t.column_index("FERRO"),
                        t.column_index("CURRAL"), t.column_index("CURRAL_MACHOS"), t.column_index("CURRAL_FEMEAS"),
                        t.column_index("CURRAL_FÊMEAS"), t.column_index("MACHOS"), t.column_index("FÊMEAS"),
                        t.column_index("FEMEAS")});
    }
    std::map<std::string, bool, std::less<>> especie_confere;  // few distinct texts: fold each once
    for (std::size_t i = 0; i < p->ordem.size(); ++i) {
        const auto [f, r] = p->ordem[i];
        const TextTable& t = *p->fontes[f].tabela;
        const Cols& c = cols[f];
        auto cell = [&](std::optional<std::size_t> col) { return col ? t.cell(r, *col).view() : std::string_view(); };
        // Headers exist with and without accents. The second spelling is used when the first is
        // missing or its cell is blank.
        auto um_de = [&](std::optional<std::size_t> a, std::optional<std::size_t> b) {
            const auto v = cell(a);
            return text::trim(v).empty() ? cell(b) : v;
        };
        std::string_view esp = um_de(c.esp, c.esp2);
        // Rows that do not state a species belong to the species whose file they came from.
        if (text::trim(esp).empty()) esp = p->fontes[f].especie;
        auto it = especie_confere.find(esp);
        if (it == especie_confere.end())
            it = especie_confere.emplace(std::string(esp), text::upper(text::remove_accents(text::trim(esp))) == alvo)
                     .first;
        if (!it->second) continue;
        const std::string ferro = normalizar_ferro(cell(c.ferro));
        if (ferro.empty()) continue;
        const std::string curral = normalizar_curral(cell(c.curral));
        std::string cm = normalizar_curral(cell(c.cm));
        // The corrals given per sex are optional. Without one, that sex stands in the row's
        // general corral.
        if (cm.empty()) cm = curral;
        std::string cf = normalizar_curral(um_de(c.cf, c.cf2));
        if (cf.empty()) cf = curral;
        const long long machos = contagem(std::string(cell(c.machos)));
        const long long femeas = contagem(std::string(um_de(c.femeas, c.femeas2)));
        // Positions are added in ascending order, so the rows of each group stay in the sheet's
        // time order.
        auto add = [&](const std::string& co, const char* s) {
            idx.combos[ferro].insert({co, s});
            idx.linhas[{ferro, co, s}].push_back(i);
        };
        if (machos > 0) add(cm, "MACHO");
        if (femeas > 0) add(cf, "FEMEA");
        // A row without positive counts is still indexed, with an empty sex, so its brand can be
        // found in the search.
        if (machos <= 0 && femeas <= 0) add(curral, "");
    }
    return idx;
}

// Wraps rows already in memory as a sheet with a single source and passes it to the other
// overload. The rows keep the order given, with no sorting by time. The source has no species
// name, so a row without one matches only a blank species.
Indice construir_indice(const std::vector<Linha>& rows, const std::string& especie) {
    auto p = std::make_shared<Planilha>();
    std::set<std::string> colunas;
    for (const auto& l : rows)
        for (const auto& [k, _] : l) colunas.insert(k);
    auto t = std::make_shared<TextTable>(std::vector<std::string>(colunas.begin(), colunas.end()));
    for (const auto& l : rows) t->add_named_row(TextTable::NamedCells(l.begin(), l.end()));
    p->colunas.assign(colunas.begin(), colunas.end());
    p->fontes.push_back({t, "", ""});
    for (std::uint32_t r = 0; r < t->row_count(); ++r) p->ordem.emplace_back(0, r);
    return construir_indice(std::shared_ptr<const Planilha>(p), especie);
}

// The three parts must match an index entry exactly. An empty sex here means the group stored
// without a sex, not both sexes; callers wanting several groups go through combos and ask for
// each.
std::vector<Linha> Indice::linhas_de(const std::string& ferro, const std::string& curral,
                                     const std::string& sexo) const {
    std::vector<Linha> out;
    auto it = linhas.find({ferro, curral, sexo});
    if (it == linhas.end() || !planilha) return out;
    for (std::size_t i : it->second) out.push_back(planilha->linha(i));
    return out;
}

}  // namespace fichas

fichas::LinhasPlanilha _get_all_rows_for_curral_planilha(MainWindow&) { return fichas::linhas_planilha(); }

namespace {

using fichas::Chave;
using fichas::Indice;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& v) { return v.toStdString(); }

// What the tab keeps while the dialog lives.
struct AbaFichas {
    MainWindow* w = nullptr;
    // The QPointers turn null when Qt destroys the widget, so a callback that still holds this
    // state can test them before use.
    QPointer<QWidget> aba;
    QPointer<QComboBox> especie;
    QPointer<QLabel> status;
    QPointer<QLineEdit> busca;
    QPointer<QTreeWidget> lista_busca;
    QPointer<QVBoxLayout> entradas;
    QPointer<QTimer> debounce;
    // Last real species chosen, never the entry that opens the species manager. It restores the
    // combo after that entry is picked and tells the worker what to index.
    std::string ultima_especie;
    // Never null: it starts as an empty index and is later replaced whole, so a search made before
    // the first build finishes simply finds nothing.
    std::shared_ptr<const Indice> indice = std::make_shared<Indice>();
    // Number of the latest index build requested. A worker's result with a lower number is stale
    // and gets dropped.
    unsigned geracao = 0;
    // Until this moment, gaining focus does not open the suggestion list again.
    std::chrono::steady_clock::time_point sem_reabrir_ate{};
};

void redesenhar(const std::shared_ptr<AbaFichas>& a);

void fechar_lista(AbaFichas& a) {
    if (a.lista_busca) a.lista_busca->hide();
}

void abrir_dados_ferro(const std::shared_ptr<AbaFichas>& a, const Chave& c);

void rodar_filtro(const std::shared_ptr<AbaFichas>& a) {
    if (!a->busca || !a->lista_busca) return;
    const auto opcoes = fichas::filtrar(*a->indice, s(a->busca->text()));
    if (opcoes.empty()) {
        fechar_lista(*a);
        return;
    }
    auto* lista = a->lista_busca.data();
    lista->clear();
    for (const auto& o : opcoes) {
        auto* item = new QTreeWidgetItem(lista, QStringList{q(o.texto), QStringLiteral("▸")});
        // The row keeps brand and corral apart from its visible text, the brand under column 0 and
        // the corral under column 1, so the click handler need not parse the label.
        item->setData(0, Qt::UserRole, q(o.ferro));
        item->setData(1, Qt::UserRole, q(o.curral));
    }
    // The list grows with the matches up to 8 rows of 26 pixels, at most 8 * 26 + 4 = 212 high,
    // and scrolls beyond that.
    const int linhas = static_cast<int>(std::min<std::size_t>(opcoes.size(), 8));
    // The list is a child of the tab and not a popup window, so its place is computed in the tab's
    // coordinates, and it must be raised above the widgets it covers.
    const QPoint pos = a->busca->mapTo(a->aba, QPoint(0, a->busca->height() + 4));
    lista->setGeometry(pos.x(), pos.y(), 320, linhas * 26 + 4);
    lista->show();
    lista->raise();
}

void construir_lista_busca(const std::shared_ptr<AbaFichas>& a) {
    auto* lista = new QTreeWidget(a->aba);
    lista->setObjectName("lista_busca_ferros");
    lista->setColumnCount(2);
    lista->setHeaderHidden(true);
    lista->setRootIsDecorated(false);
    lista->setUniformRowHeights(true);
    lista->setStyleSheet("QTreeWidget { background: white; font-size: 12pt; } QTreeWidget::item { height: 26px; }");
    lista->header()->setStretchLastSection(false);
    lista->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    lista->header()->resizeSection(1, 28);
    lista->hide();
    // The arrow column opens the brand's records; a click elsewhere on the row copies its label
    // into the search entry. The handler holds a weak pointer, so the connection does not keep the
    // tab's state alive.
    QObject::connect(lista, &QTreeWidget::itemClicked, lista, [wa = std::weak_ptr(a)](QTreeWidgetItem* item, int col) {
        auto a = wa.lock();
        if (!a || !item) return;
        fechar_lista(*a);
        if (col == 1) {
            abrir_dados_ferro(
                a, {s(item->data(0, Qt::UserRole).toString()), s(item->data(1, Qt::UserRole).toString()), ""});
            return;
        }
        a->busca->setText(item->text(0));
        // Must be set before setFocus, because the focus event would otherwise run the filter on
        // the new text and reopen the list just closed.
        a->sem_reabrir_ate = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        a->busca->setFocus();
    });
    a->lista_busca = lista;
}

// The brand index is built off the UI thread; a newer species choice wins.
void reconstruir_indice(const std::shared_ptr<AbaFichas>& a) {
    // Raised before the worker starts, which makes the results of earlier builds stale at once.
    const unsigned geracao = ++a->geracao;
    // The species and the poster are taken here, on the UI thread. The worker then uses only its
    // own copies and never reads the tab's state or the window.
    const std::string especie = a->ultima_especie;
    auto post = a->w->timers.poster();
    // Starting a thread can throw when the system has none to give. The previous index then stays
    // in use.
    try {
        std::thread([post, wa = std::weak_ptr(a), geracao, especie] {
            auto planilha = std::make_shared<const fichas::Planilha>(fichas::ler_planilha());
            auto idx = std::make_shared<Indice>(fichas::construir_indice(planilha, especie));
            post([wa, geracao, idx] {
                auto a = wa.lock();
                // Drops the result if the tab is gone or a later build was requested meanwhile.
                // Without the number check, a slow build for the old species could overwrite the
                // new one.
                if (!a || a->geracao != geracao) return;
                a->indice = idx;
            });
        }).detach();
    } catch (...) {}
}

// Returns the scroll area and passes back the layout that callers fill. Top alignment keeps a few
// rows from spreading over the height.
QWidget* rolagem(QWidget* parent, QVBoxLayout** conteudo, int w, int h) {
    auto* area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setMinimumSize(w, h);
    auto* inner = new QWidget(area);
    *conteudo = new QVBoxLayout(inner);
    (*conteudo)->setAlignment(Qt::AlignTop);
    // Comes after the layout is installed, as QScrollArea requires for the content to show.
    area->setWidget(inner);
    return area;
}

void abrir_detalhes(const std::shared_ptr<AbaFichas>& a, const Chave& c);

// Rebuilds the rows from the observation map, so changes to the set of keys are followed by a call
// here. Typing in a row does not trigger it, since that would destroy the entry being edited.
void redesenhar(const std::shared_ptr<AbaFichas>& a) {
    MainWindow& w = *a->w;
    if (a->status) a->status->setText(q(fichas::texto_status(w.observacoes_fichas_curral)));
    if (!a->entradas) return;
    while (auto* item = a->entradas->takeAt(0)) {
        // takeAt hands over the layout item but not its widget, so both need releasing. The widget
        // goes through deleteLater because one of its own signals may still be running.
        if (auto* wid = item->widget()) wid->deleteLater();
        delete item;
    }
    for (const std::string& key : fichas::chaves_ordenadas(w.observacoes_fichas_curral)) {
        const Chave c = fichas::ler_chave(key);
        auto* row = new QWidget;
        row->setObjectName(q("ficha_" + key));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        std::string rotulo = fichas::texto_da_chave(c);
        if (const auto n = _get_imagens_by_key(w, key).size(); n > 0) rotulo += "  📷" + std::to_string(n);
        auto* lbl = new QLabel(q(rotulo), row);
        lbl->setFixedWidth(180);
        lbl->setWordWrap(true);
        auto* entry = new QLineEdit(row);
        entry->setFixedWidth(230);
        const auto it = w.observacoes_fichas_curral.find(key);
        if (it != w.observacoes_fichas_curral.end() && it->is_string()) entry->setText(q(it->get<std::string>()));
        // textEdited fires for typing and not for setText, so filling the row above does not write
        // to the map. Clearing the text leaves an empty entry, which still hides the broader texts
        // of the same brand.
        QObject::connect(entry, &QLineEdit::textEdited, entry, [a, key](const QString& t) {
            a->w->observacoes_fichas_curral[key] = text::trim(s(t));
            if (a->status) a->status->setText(q(fichas::texto_status(a->w->observacoes_fichas_curral)));
        });
        auto* det = new QPushButton("DETALHES", row);
        QObject::connect(det, &QPushButton::clicked, det, [a, c] { abrir_detalhes(a, c); });
        auto* x = new QPushButton("X", row);
        x->setStyleSheet("color: white; background: #c0392b; font-weight: bold;");
        x->setFixedWidth(32);
        QObject::connect(x, &QPushButton::clicked, x, [a, key] {
            a->w->observacoes_fichas_curral.erase(key);
            // Redrawing schedules the deletion of the row holding this button, so it waits until
            // the click handler has returned. Using the tab as context cancels the call if the tab
            // is destroyed first.
            QTimer::singleShot(0, a->aba, [a] { redesenhar(a); });
        });
        h->addWidget(lbl);
        h->addWidget(entry);
        h->addWidget(det);
        h->addWidget(x);
        a->entradas->addWidget(row);
    }
}

void abrir_obs_para(const std::shared_ptr<AbaFichas>& a, const Chave& c) {
    // The callback runs after saving, when the tab may be gone, hence the weak pointer. It clears
    // the search and redraws, so that a new key appears in the list.
    abrir_janela_obs_ficha(*a->w, a->aba, *a->indice, c, [wa = std::weak_ptr(a)] {
        auto a = wa.lock();
        if (!a) return;
        if (a->busca) a->busca->clear();
        redesenhar(a);
    });
}

QLabel* miniatura_label(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedSize(140, 140);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Read-only view of one sheet. The text comes from texto_atual, so it may be the brand's general
// text when no narrower entry exists, while the photos are looked up under the exact key.
void abrir_detalhes(const std::shared_ptr<AbaFichas>& a, const Chave& c) {
    MainWindow& w = *a->w;
    auto* d = new QDialog(a->aba);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Detalhes da Ficha de Curral");
    d->resize(520, 580);
    d->setModal(true);
    auto* v = new QVBoxLayout(d);
    auto* titulo = new QLabel(q(fichas::texto_da_chave(c)), d);
    titulo->setStyleSheet("font-weight: bold;");
    v->addWidget(titulo);
    v->addWidget(new QLabel("Observação:", d));
    auto* obs = new QPlainTextEdit(d);
    obs->setReadOnly(true);
    const std::string atual = fichas::texto_atual(w.observacoes_fichas_curral, c);
    obs->setPlainText(atual.empty() ? QStringLiteral("(Sem observação)") : q(atual));
    obs->setMaximumHeight(100);
    v->addWidget(obs);
    const std::string key = fichas::obs_key(c.ferro, c.curral, c.sexo);
    const auto fotos = _get_imagens_by_key(w, key);
    v->addWidget(new QLabel(q("Imagens (" + std::to_string(fotos.size()) + "):"), d));
    QVBoxLayout* lista = nullptr;
    v->addWidget(rolagem(d, &lista, 480, 300), 1);
    if (fotos.empty()) lista->addWidget(new QLabel("Nenhuma imagem anexada.", d));
    for (const auto& f : fotos) {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        auto* thumb = miniatura_label(row);
        h->addWidget(thumb);
        h->addWidget(new QLabel(q(f.filename().string()), row), 1);
        lista->addWidget(row);
        carregar_miniatura(w, thumb, f, 140);
    }
    auto* botoes = new QHBoxLayout;
    auto* editar = new QPushButton("EDITAR", d);
    auto* fechar = new QPushButton("FECHAR", d);
    botoes->addWidget(editar);
    botoes->addStretch();
    botoes->addWidget(fechar);
    v->addLayout(botoes);
    QObject::connect(editar, &QPushButton::clicked, d, [a, c, d] {
        // The edit window has the tab as its parent, so it outlives this one. WA_DeleteOnClose
        // defers the deletion to the event loop, so the captured values are still valid on the
        // next line.
        d->close();
        abrir_obs_para(a, c);
    });
    QObject::connect(fechar, &QPushButton::clicked, d, &QDialog::close);
    d->show();
}

void abrir_dados_ferro(const std::shared_ptr<AbaFichas>& ap, const Chave& c0) {
    AbaFichas& a = *ap;
    // The index holds normalized parts, so the request is normalized before it is compared.
    const Chave c{fichas::normalizar_ferro(c0.ferro), fichas::normalizar_curral(c0.curral),
                  fichas::normalizar_sexo(c0.sexo)};
    std::vector<fichas::Linha> rows;
    if (auto it = a.indice->combos.find(c.ferro); it != a.indice->combos.end())
        for (const auto& [curral, sexo] : it->second) {
            // An empty corral or sex in the request places no restriction. The search list's arrow
            // relies on this: it passes a corral without a sex and gets the rows of both.
            if (!c.curral.empty() && curral != c.curral) continue;
            if (!c.sexo.empty() && sexo != c.sexo) continue;
            const auto ls = a.indice->linhas_de(c.ferro, curral, sexo);
            rows.insert(rows.end(), ls.begin(), ls.end());
        }
    if (rows.empty()) {
        QMessageBox::information(a.aba, "Dados do Ferro",
                                 q("Nenhum registro encontrado na tabela para o ferro " + c.ferro + "."));
        return;
    }
    auto* d = new QDialog(a.aba);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle(q("Dados Ferro " + c.ferro));
    d->resize(430, 460);
    d->setMinimumSize(400, 380);
    d->setModal(true);
    auto* v = new QVBoxLayout(d);
    v->addWidget(new QLabel(q(fichas::texto_da_chave(c)), d));
    v->addWidget(new QLabel("Dados da tabela (fichas de curral):", d));
    QVBoxLayout* lista = nullptr;
    v->addWidget(rolagem(d, &lista, 380, 280), 1);
    // Each label lists the column names its value may have, in order of preference. The first one
    // with text is shown, and a dash stands in when none has any.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> linhas = {
        {"PROPRIETÁRIO (ORIGEM)", {"PROP. (ORIGEM)", "PROP ORIGEM", "PROPRIETÁRIO (ORIGEM)", "ORIGEM"}},
        {"PROPRIETÁRIO (DESTINO)", {"PROP. (DESTINO)", "PROP DESTINO", "PROPRIETÁRIO (DESTINO)", "DESTINO"}},
        {"RESP. RECEBIMENTO", {"RESP. RECEBIMENTO", "RESP RECEBIMENTO"}},
        {"MUNICÍPIO (ORIGEM)", {"MUNICÍPIO (ORIGEM)", "MUNICIPIO ORIGEM", "MUNICÍPIO"}},
        {"NOME DA FAZENDA", {"NOME DA FAZENDA", "FAZENDA", "NOME_FAZENDA"}},
        {"G.T.A.", {"G.T.A.", "GTA", "G_T_A"}},
        {"ESPÉCIE", {"ESPÉCIE", "ESPECIE"}},
        {"CURRAL", {"CURRAL"}},
        {"MACHOS", {"MACHOS"}},
        {"FÊMEAS", {"FÊMEAS", "FEMEAS"}},
        {"TOTAL", {"TOTAL"}},
        {"HORA", {"HORA"}},
        {"DATA", {"DATA"}},
        {"MARCA", {"MARCA"}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows.size() > 1) {
            auto* h = new QLabel(q("— Registro " + std::to_string(i + 1) + " —"), d);
            h->setStyleSheet("font-weight: bold;");
            lista->addWidget(h);
        }
        for (const auto& [nome, chaves] : linhas) {
            std::string valor;
            for (const char* k : chaves)
                if (auto it = rows[i].find(k); it != rows[i].end() && !text::trim(it->second).empty()) {
                    valor = it->second;
                    break;
                }
            lista->addWidget(new QLabel(q(std::string(nome) + ": " + (valor.empty() ? "—" : valor)), d));
        }
    }
    auto* botoes = new QHBoxLayout;
    auto* adicionar = new QPushButton("➕ ADICIONAR", d);
    auto* fechar = new QPushButton("FECHAR", d);
    botoes->addWidget(adicionar);
    botoes->addStretch();
    botoes->addWidget(fechar);
    v->addLayout(botoes);
    QObject::connect(adicionar, &QPushButton::clicked, d, [wa = std::weak_ptr(ap), c, d] {
        d->close();
        // Opens the observation window for the same normalized choice; if the state is gone,
        // closing the dialog is all that happens.
        if (auto a = wa.lock()) abrir_obs_para(a, c);
    });
    QObject::connect(fechar, &QPushButton::clicked, d, &QDialog::close);
    d->show();
}

// Keys of the search entry: Escape closes the list, focus-in and clicks filter.
class FiltroBusca : public QObject {
public:
    FiltroBusca(std::weak_ptr<AbaFichas> a, QObject* parent) : QObject(parent), a_(std::move(a)) {}

protected:
    // Returning true swallows the event; Escape needs this so that it closes the suggestions and
    // not the dialog around them. The other events return false and reach the entry as usual.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        auto a = a_.lock();
        if (!a) return false;
        switch (ev->type()) {
            case QEvent::KeyPress:
                if (static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Escape) {
                    fechar_lista(*a);
                    return true;
                }
                break;
            case QEvent::KeyRelease:
                // Each key release restarts the single-shot timer, so fast typing filters once, 80
                // ms after the last key.
                if (a->debounce) a->debounce->start(80);
                break;
            case QEvent::FocusIn:
                if (std::chrono::steady_clock::now() >= a->sem_reabrir_ate) rodar_filtro(a);
                break;
            case QEvent::MouseButtonRelease: rodar_filtro(a); break;
            case QEvent::FocusOut:
                // Clicking a suggestion takes the focus away from the entry first. The delay lets
                // that click arrive, and the list stays open if it or one of its children then has
                // the focus.
                QTimer::singleShot(180, obj, [wa = a_] {
                    auto a = wa.lock();
                    if (!a || !a->lista_busca) return;
                    QWidget* f = QApplication::focusWidget();
                    if (f && (f == a->lista_busca || a->lista_busca->isAncestorOf(f))) return;
                    fechar_lista(*a);
                });
                break;
            default: break;
        }
        return false;
    }

private:
    std::weak_ptr<AbaFichas> a_;
};

}  // namespace

void abrir_janela_obs_ficha(MainWindow& w, QWidget* parent, const Indice& indice, Chave c,
                            std::function<void()> depois) {
    // The parts are normalized before anything else, so the index lookup, the key and the title
    // agree on the same form.
    c = {fichas::normalizar_ferro(c.ferro), fichas::normalizar_curral(c.curral), fichas::normalizar_sexo(c.sexo)};
    if (c.ferro.empty()) {
        QMessageBox::warning(parent, "Aviso", "Selecione ou busque um ferro para adicionar a observação.");
        return;
    }
    // A bare brand is completed from the index. With exactly one corral and sex pair, that pair is
    // adopted; with several, the user has to choose. A brand not in the index goes on as it is,
    // and its note is saved under the brand alone.
    if (c.curral.empty() && c.sexo.empty()) {
        if (auto it = indice.combos.find(c.ferro); it != indice.combos.end()) {
            if (it->second.size() > 1) {
                QMessageBox::warning(parent, "Aviso",
                                     "Esse ferro aparece em mais de um curral. Selecione a opção específica na "
                                     "lista (ex: Ferro 745 - Curral 4).");
                return;
            }
            c.curral = it->second.begin()->first;
            c.sexo = it->second.begin()->second;
        }
    }
    // Fixed for the life of the window, so the photos and the saved text end up under the same
    // sheet.
    const std::string key = fichas::obs_key(c.ferro, c.curral, c.sexo);
    auto* d = new QDialog(parent);
    d->setObjectName("janela_obs_ficha");
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Observação da Ficha de Curral");
    d->setFixedSize(480, 380);
    d->setModal(true);
    auto* v = new QVBoxLayout(d);
    auto* titulo = new QLabel(q(fichas::texto_da_chave(c)), d);
    titulo->setStyleSheet("font-weight: bold; font-size: 13pt;");
    v->addWidget(titulo);
    auto* dica = new QLabel("Digite a observação que deve sair na ficha de curral desse ferro.", d);
    dica->setWordWrap(true);
    v->addWidget(dica);
    auto* caixa = new QPlainTextEdit(d);
    caixa->setObjectName("texto_obs_ficha");
    caixa->setFixedSize(400, 110);
    caixa->setPlainText(q(fichas::texto_atual(w.observacoes_fichas_curral, c)));
    v->addWidget(caixa);
    auto* foto = new QPushButton(d);
    foto->setObjectName("botao_imagens_ficha");
    // Also handed to the image picker as its callback, so the photo count on the button can be
    // refreshed while this window stays open.
    auto rotular = [&w, foto = QPointer<QPushButton>(foto), key] {
        if (!foto) return;  // the window closed while the picker was open
        const auto n = _get_imagens_by_key(w, key).size();
        foto->setText(n ? q("IMAGENS (📷 " + std::to_string(n) + ")") : QStringLiteral("ADICIONAR IMAGEM"));
    };
    rotular();
    auto* salvar = new QPushButton("SALVAR", d);
    v->addWidget(foto);
    v->addWidget(salvar);
    QObject::connect(foto, &QPushButton::clicked, d, [&w, caixa, c, key, rotular, d] {
        try {
            // Photos belong to a key, so the sheet gets its entry before they are attached, using
            // the text typed so far. An existing entry is left alone, and its text changes only on
            // saving.
            if (!w.observacoes_fichas_curral.contains(key))
                w.observacoes_fichas_curral[key] = text::trim(s(caixa->toPlainText()));
            _maybe_attach_images(w, c.ferro, key, c.curral, c.sexo, d, rotular);
        } catch (const std::exception& e) {
            logging_config::get_logger("observacoes")->warn("Erro ao anexar imagem da ficha: {}", e.what());
        }
    });
    // The text is stored before the callback runs, because the callback redraws the list from the
    // map. An empty callback is allowed.
    auto guardar = [&w, caixa, c, d, depois] {
        fichas::salvar_observacao(w.observacoes_fichas_curral, c, s(caixa->toPlainText()));
        d->close();
        if (depois) depois();
    };
    QObject::connect(salvar, &QPushButton::clicked, d, guardar);
    struct CtrlEnter : QObject {
        std::function<void()> fn;
        using QObject::QObject;
        // Ctrl with either Enter key saves, and the event is consumed so no line break is added.
        // Enter alone passes through and starts a new line.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() != QEvent::KeyPress) return false;
            auto* k = static_cast<QKeyEvent*>(e);
            if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && (k->modifiers() & Qt::ControlModifier)) {
                fn();
                return true;
            }
            return false;
        }
    };
    // Owned by the text box it watches, so the filter and the save function it holds are released
    // together with the box.
    auto* ce = new CtrlEnter(caixa);
    ce->fn = guardar;
    caixa->installEventFilter(ce);
    d->show();
    caixa->setFocus();
}

// Builds the tab and connects its parts around one shared AbaFichas. Most handlers take weak
// pointers to it, so their connections do not extend its life.
void construir_aba_fichas_curral(MainWindow& w, QWidget* aba) {
    auto a = std::make_shared<AbaFichas>();
    a->w = &w;
    a->aba = aba;
    // The state lives as long as the tab's widget.
    auto* dono = new QObject(aba);
    // This connection holds a strong reference. It goes away when the tab destroys its children,
    // which releases the state unless a row or an open dialog still holds it.
    QObject::connect(dono, &QObject::destroyed, [a]() mutable { a->aba = nullptr; });

    auto* v = new QVBoxLayout(aba);
    auto* h1 = new QLabel("FICHAS DE CURRAL (por ferro + curral):", aba);
    h1->setStyleSheet("font-weight: bold; font-size: 13pt;");
    v->addWidget(h1);
    auto* dica = new QLabel(
        "Busque um ferro já inserido no sistema e escreva a observação que deve sair na ficha "
        "daquele curral + GTA quando esse ferro estiver nela.",
        aba);
    dica->setWordWrap(true);
    v->addWidget(dica);
    auto* linha_esp = new QHBoxLayout;
    linha_esp->addWidget(new QLabel("Espécie:", aba));
    auto* combo = new QComboBox(aba);
    combo->setObjectName("combo_especie_fichas");
    std::vector<std::string> nomes;
    try {
        for (auto& e : config::load_species())
            if (!text::trim(e).empty()) nomes.push_back(text::trim(e));
    } catch (...) {}
    if (nomes.empty()) nomes = {"Bovino", "Suíno"};
    for (auto& n : nomes) combo->addItem(q(n));
    combo->addItem(GERENCIAR_ESPECIES);
    linha_esp->addWidget(combo);
    linha_esp->addStretch();
    v->addLayout(linha_esp);
    a->especie = combo;
    // Matches the combo's initial selection, its first item. The list cannot be empty here because
    // of the defaults above.
    a->ultima_especie = nomes.front();
    auto* status = new QLabel(aba);
    status->setObjectName("status_fichas");
    v->addWidget(status);
    a->status = status;
    auto* linha_busca = new QHBoxLayout;
    auto* busca = new QLineEdit(aba);
    busca->setObjectName("busca_ferro_fichas");
    busca->setPlaceholderText("Buscar ferro no sistema");
    busca->setFixedWidth(250);
    auto* adicionar = new QPushButton("ADICIONAR", aba);
    linha_busca->addWidget(busca);
    linha_busca->addWidget(adicionar);
    linha_busca->addStretch();
    v->addLayout(linha_busca);
    a->busca = busca;
    QVBoxLayout* entradas = nullptr;
    auto* area = rolagem(aba, &entradas, 610, 300);
    v->addWidget(area, 1);
    a->entradas = entradas;
    construir_lista_busca(a);

    a->debounce = new QTimer(aba);
    a->debounce->setSingleShot(true);
    QObject::connect(a->debounce, &QTimer::timeout, aba, [wa = std::weak_ptr(a)] {
        if (auto a = wa.lock()) rodar_filtro(a);
    });
    busca->installEventFilter(new FiltroBusca(a, busca));
    QObject::connect(adicionar, &QPushButton::clicked, aba, [wa = std::weak_ptr(a)] {
        auto a = wa.lock();
        if (!a) return;
        fechar_lista(*a);
        // Accepts free typing as well as a label copied from the suggestions, since both go
        // through the same reading.
        abrir_obs_para(a, fichas::interpretar_busca(s(a->busca->text())));
    });
    // activated fires for the user's choice and not for setCurrentText, so restoring the species
    // below does not call this handler again.
    QObject::connect(combo, &QComboBox::activated, aba, [wa = std::weak_ptr(a)](int) {
        auto a = wa.lock();
        if (!a) return;
        const std::string escolha = s(a->especie->currentText());
        if (escolha == GERENCIAR_ESPECIES) {
            a->especie->setCurrentText(q(a->ultima_especie));
            abrir_gerenciador_especies(*a->w);
            return;
        }
        a->ultima_especie = escolha;
        // The build runs in the background, so searches keep using the previous species' index
        // until the new one arrives.
        reconstruir_indice(a);
        fechar_lista(*a);
        a->busca->clear();
        redesenhar(a);
    });
    // The first build is also asynchronous. The rows can be drawn right away because they come
    // from the observation map and not from the index.
    reconstruir_indice(a);
    redesenhar(a);
}

}  // namespace ui
