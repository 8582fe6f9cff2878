/*
 * Turns per-city record lists into boxes and packs them into four-column pages. bloco_da_cidade
 * groups a city's records into printed lines, sorts and totals them, and create_descida_blocks
 * ranks the resulting boxes. calculate_descida_layout queues the city list, the closed cars, the
 * observation and the remaining boxes for a Paginador, which keeps a falling cursor per column and
 * splits what is taller than a column. Heights are counted in text lines, so linhas_do_bloco,
 * custos and linhas_fixas must agree with what the drawing code prints. The JSON functions carry
 * records and brand orders in and out.
 */
#include "documents/slaughter_order/descida_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/record_rules.hpp"
#include "store/registers/descida_inputs.hpp"
#include "store/registers/registro_ferros.hpp"

namespace descida {

namespace {

std::string juntar(const std::vector<std::string>& partes, std::string_view sep) { return text::join(partes, sep); }

// Corral texts of a row: all-digit ones first by value, then the rest by text.
std::vector<std::string> currais_ordenados(const std::set<std::string>& conjunto) {
    // Empty corral texts are dropped here, so callers may insert them freely. The set yields text
    // order, "10" before "2"; the sort below turns that into 2, 10.
    std::vector<std::string> v;
    for (const auto& c : conjunto)
        if (!c.empty()) v.push_back(c);
    std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        const bool da = text::is_ascii_digits(a), db = text::is_ascii_digits(b);
        if (da != db) return da;
        if (da) {
            // Equal values such as "07" and "7", or digits that cannot be parsed, fall through to
            // the text comparison, which puts "07" first.
            const auto na = text::parse_int(a), nb = text::parse_int(b);
            if (na && nb && *na != *nb) return *na < *nb;
        }
        return a < b;
    });
    return v;
}

// The M:/F: prefixes appear when both sexes are present and their corrals differ: males in 1 and 2
// with females in 2 give "M:1,2/F:2". If both lists are the same the result is "1, 2", and a group
// without animals gives an empty text.
std::string texto_curral(long machos, long femeas, const std::set<std::string>& m, const std::set<std::string>& f) {
    const auto vm = currais_ordenados(m), vf = currais_ordenados(f);
    if (machos > 0 && femeas > 0) {
        if (vm == vf) return juntar(vm, ", ");
        std::vector<std::string> partes;
        if (!vm.empty()) partes.push_back("M:" + juntar(vm, ","));
        if (!vf.empty()) partes.push_back("F:" + juntar(vf, ","));
        return juntar(partes, "/");
    }
    if (machos > 0) return juntar(vm, ", ");
    if (femeas > 0) return juntar(vf, ", ");
    return "";
}

// "SÃO FÉLIX - BA" -> "SÃO FÉLIX"; "RIO - NORTE" stays whole.
std::string sem_uf(const std::string& nome) {
    // The last separator is the one tested, and the name is cut there if exactly two characters
    // follow. They are counted as code points, so an accented letter counts once.
    const auto p = nome.rfind(" - ");
    if (p == std::string::npos) return nome;
    if (text::utf8_length(text::trim(nome.substr(p + 3))) != 2) return nome;
    return nome.substr(0, p);
}

// Running sums for one printed line. Corrals are kept per sex in sets, so a corral repeated over
// several records is listed once; times stay raw until the line is built.
struct Grupo {
    std::string ferro;
    bool com_gta = false;
    long machos = 0, femeas = 0, total = 0;
    std::set<std::string> currais_m, currais_f;
    std::vector<std::string> horas;
};

// Maps each listed brand, trimmed and in upper case, to its index in the city's list. A repeated
// brand keeps its last index, and a city without a list gives an empty map, which leaves the
// default order in force.
std::map<std::string, std::size_t> posicoes(const OrdemFerros& ordem, const std::string& cidade) {
    std::map<std::string, std::size_t> out;
    if (auto it = ordem.find(cidade); it != ordem.end())
        for (std::size_t i = 0; i < it->second.size(); ++i) out[text::upper(text::trim(it->second[i]))] = i;
    return out;
}

// Works in three passes: records into groups, groups into lines, lines into sorted order. The
// index map finds a group while the vector keeps first-seen order, which the stable sort then
// preserves for ties.
DescidaBlock bloco_da_cidade(const std::string& cidade, const std::vector<ItemRegistro>& itens, bool bovino,
                             const std::map<std::string, std::string>& display, const OrdemFerros& ordens,
                             const OrdemFerros& movidos) {
    std::vector<Grupo> grupos;
    std::map<std::tuple<std::string, bool, std::string>, std::size_t> indice;
    for (const auto& it : itens) {
        const bool com_gta = !text::trim(it.gta).empty();
        // For cattle the corral is part of the key, so one brand in corrals 3 and 4 gives two
        // lines. For other species those records merge into one line whose corral text lists both.
        // Records with and without a GTA stay apart in either case.
        const auto chave = std::make_tuple(it.ferro, com_gta, bovino ? it.curral : std::string());
        // The size passed here is the index the new group will get, so the emplace_back must
        // follow at once for the map and the vector to stay in step.
        auto [pos, novo] = indice.emplace(chave, grupos.size());
        if (novo) {
            grupos.emplace_back();
            grupos.back().ferro = it.ferro;
            grupos.back().com_gta = com_gta;
        }
        Grupo& g = grupos[pos->second];
        g.machos += it.machos;
        g.femeas += it.femeas;
        g.total += it.total;
        if (it.machos > 0) g.currais_m.insert(it.curral);
        if (it.femeas > 0) g.currais_f.insert(it.curral);
        if (!text::trim(it.hora).empty()) g.horas.push_back(it.hora);
    }

    std::vector<LinhaCidade> linhas;
    linhas.reserve(grupos.size());
    for (const Grupo& g : grupos) {
        LinhaCidade l;
        l.curral = texto_curral(g.machos, g.femeas, g.currais_m, g.currais_f);
        l.ferro = g.ferro;
        l.machos = g.machos;
        l.femeas = g.femeas;
        l.total = g.total;
        l.gta = g.com_gta ? "SIM" : "#";
        for (const auto& h : g.horas) {
            // hora_valida pads to "HH:MM", which makes text comparison a time comparison. "99:99"
            // means no time and is skipped, so a line keeps it when none of its times is valid.
            const std::string v = hora_valida(h);
            if (v != "99:99" && (l.hora == "99:99" || v < l.hora)) l.hora = v;
        }
        linhas.push_back(std::move(l));
    }

    const auto ordem = posicoes(ordens, cidade);
    const auto movidas = posicoes(movidos, cidade);
    auto posicao = [&](const LinhaCidade& l) -> std::optional<std::size_t> {
        auto it = ordem.find(text::upper(text::trim(l.ferro)));
        return it == ordem.end() ? std::nullopt : std::optional(it->second);
    };
    // Brands in the custom order come first, by position, ahead of unlisted ones. The others go
    // with GTA before without, then by brand and corral for cattle or by corral and brand
    // otherwise. A joined text such as "M:1/F:2" is not a number, so it sorts after plain corral
    // numbers.
    std::stable_sort(linhas.begin(), linhas.end(), [&](const LinhaCidade& a, const LinhaCidade& b) {
        const auto pa = posicao(a), pb = posicao(b);
        if (pa || pb) {
            if (pa && pb) return *pa < *pb;
            return pa.has_value();
        }
        const bool ga = a.gta == "SIM", gb = b.gta == "SIM";
        if (ga != gb) return ga;
        const auto ka = bovino ? std::make_pair(chave_ordem(a.ferro), chave_ordem(a.curral))
                               : std::make_pair(chave_ordem(a.curral), chave_ordem(a.ferro));
        const auto kb = bovino ? std::make_pair(chave_ordem(b.ferro), chave_ordem(b.curral))
                               : std::make_pair(chave_ordem(b.curral), chave_ordem(b.ferro));
        return ka < kb;
    });
    // Upper-casing waits until after the sort, whose default keys compare the texts as they were
    // recorded. The custom mark comes from the moved brands, not from the whole custom order, so a
    // listed brand that was not moved stays unmarked.
    for (auto& l : linhas) {
        l.is_custom_ordered = movidas.count(text::upper(text::trim(l.ferro))) > 0;
        l.curral = text::upper(l.curral);
        l.ferro = text::upper(l.ferro);
    }

    DescidaBlock b;
    b.type = TipoBloco::City;
    b.city = cidade;
    const auto d = display.find(cidade);
    // A city missing from the display map shows its key, with the two-letter suffix removed in the
    // same way.
    b.city_display = sem_uf(d == display.end() ? cidade : d->second);
    for (const auto& l : linhas) {
        b.city_total += l.total;
        if (l.hora != "99:99" && (b.rep_hora_key == "99:99" || l.hora < b.rep_hora_key)) b.rep_hora_key = l.hora;
    }
    b.lines_needed = 2 + static_cast<int>(linhas.size());
    // This has to read the first line before the vector is moved into the box below. A city
    // without lines gets the default key, group 2, which sorts after numbers and texts.
    b.rep_ferro_key = linhas.empty() ? ChaveOrdem{} : chave_ordem(linhas.front().ferro);
    b.records = std::move(linhas);
    return b;
}

// ---- heights and splitting ----

double fonte_do_bloco(const DescidaBlock& b) { return b.type == TipoBloco::City ? FONTE_CIDADE : FONTE_OUTRAS; }

// Closed cars take a title, a headings line and one line per row, two for a MATRIZ row: three rows
// with one MATRIZ give 2 + 1 + 1 + 2 = 6. An empty list takes 3, the last for its "none" message.
// A corral record without rows still counts one row, because a dash is printed there.
int linhas_do_bloco(const DescidaBlock& b) {
    switch (b.type) {
        case TipoBloco::CityOrderList: return 1 + static_cast<int>(b.cities.size());
        case TipoBloco::CarrosFechados: {
            if (b.carros.empty()) return 3;
            int n = 2;
            for (const auto& r : b.carros) n += r.is_matriz ? 2 : 1;
            return n;
        }
        case TipoBloco::Observation: return 1 + static_cast<int>(b.wrapped_lines.size());
        case TipoBloco::Curral: {
            if (b.curral_records.empty()) return 2;
            int n = 1;
            for (const auto& r : b.curral_records) n += 2 + std::max<int>(1, static_cast<int>(r.rows.size()));
            return n;
        }
        case TipoBloco::City: break;
    }
    return 3 + static_cast<int>(b.records.size());
}

// A city with 5 rows has 8 lines of about 15.6 points, so with the padding above and below it is
// about 128.8 points high.
double altura_do_bloco(const DescidaBlock& b) {
    return linhas_do_bloco(b) * altura_linha(fonte_do_bloco(b)) + 2 * PADDING;
}

// The box's lines after the fixed ones, one entry per thing that moves
// together (a closed-cars row and its "MATRIZ" line; a corral record's city
// line, headings and first row), with its cost in lines.
std::vector<int> custos(const DescidaBlock& b) {
    // For a box with content, these costs plus linhas_fixas equal linhas_do_bloco. A corral record
    // of 4 rows gives 3, 1, 1, 1, which is its city line, headings and 4 rows.
    std::vector<int> out;
    switch (b.type) {
        case TipoBloco::City: out.assign(b.records.size(), 1); break;
        case TipoBloco::CityOrderList: out.assign(b.cities.size(), 1); break;
        case TipoBloco::Observation: out.assign(b.wrapped_lines.size(), 1); break;
        case TipoBloco::CarrosFechados:
            for (const auto& r : b.carros) out.push_back(r.is_matriz ? 2 : 1);
            break;
        case TipoBloco::Curral:
            for (const auto& r : b.curral_records) {
                out.push_back(3);
                for (std::size_t i = 1; i < r.rows.size(); ++i) out.push_back(1);
            }
            break;
    }
    return out;
}

// Lines printed again at the top of each part of a split box, so partir charges them to every
// part.
int linhas_fixas(const DescidaBlock& b) {
    switch (b.type) {
        case TipoBloco::City: return 3;
        case TipoBloco::CarrosFechados: return 2;
        default: return 1;
    }
}

// The part of `b` holding its units [de, ate).
DescidaBlock parte(const DescidaBlock& b, std::size_t de, std::size_t ate, bool continuacao) {
    // Starts from a full copy, so the rank, the city name and the totals stay those of the whole
    // box and print the same on each part. Just the list that is split gets cut.
    DescidaBlock p = b;
    p.continuacao = b.continuacao || continuacao;
    // Keeps the numbering running across parts: a city list part starting at unit 12 prints its
    // first city as number 13. Adding to the old offset keeps this right if a part is cut again.
    p.deslocamento = b.deslocamento + static_cast<int>(de);
    auto corta = [&](auto& v) { v = std::vector(v.begin() + de, v.begin() + ate); };
    switch (b.type) {
        case TipoBloco::City:
            corta(p.records);
            p.lines_needed = 2 + static_cast<int>(p.records.size());
            break;
        case TipoBloco::CityOrderList: corta(p.cities); break;
        case TipoBloco::Observation: corta(p.wrapped_lines); break;
        case TipoBloco::CarrosFechados: corta(p.carros); break;
        case TipoBloco::Curral: {
            // Units are rows; a record cut at its start or in its middle
            // prints its city line and headings again.
            p.curral_records.clear();
            // u is the index of the record's first unit. With records of 3 and 4 rows, the range
            // [2, 5) takes row 2 of the first (ini 2, fim 3) and rows 0 and 1 of the second (u 3,
            // ini 3, fim 5).
            std::size_t u = 0;
            for (const auto& r : b.curral_records) {
                const std::size_t n = std::max<std::size_t>(1, r.rows.size());
                const std::size_t ini = std::max(u, de), fim = std::min(u + n, ate);
                if (ini < fim) {
                    CidadeCurral c = r;
                    // A record without rows still fills one unit but has nothing to slice, so it
                    // is copied as it is.
                    if (!r.rows.empty()) c.rows = std::vector(r.rows.begin() + (ini - u), r.rows.begin() + (fim - u));
                    p.curral_records.push_back(std::move(c));
                }
                u += n;
            }
            break;
        }
    }
    return p;
}

// Units of a curral box that begin a part must pay for a repeated city line
// and headings when they are not a record's first row.
int custo_inicial(const DescidaBlock& b, const std::vector<int>& c, std::size_t i) {
    // A cost of 1 in a corral box identifies a row after a record's first, since first rows cost
    // 3.
    return b.type == TipoBloco::Curral && c[i] == 1 ? 3 : c[i];
}

// Places boxes in the order they are given to colocar; later ones see the cursors left by earlier
// ones. Call resultado once, at the end, because it moves the finished pages out.
class Paginador {
public:
    Paginador(std::pair<double, double> tamanho) : tamanho_(tamanho) {
        largura_ = largura_coluna(tamanho.first);
        // Top edge of the columns, below the header. On A4 it is about 728.5, which leaves about
        // 714.3 points down to the bottom margin.
        topo_ = tamanho.second - CABECALHO;
        // Must come after topo_ is set, because it copies that value into the column cursors.
        reiniciar();
    }

    void colocar(const DescidaBlock& b) {
        const double h = altura_do_bloco(b);
        // A box that fits an empty column is never split: if its target column lacks room it moves
        // whole to a new page, where column 0 is sure to hold it.
        if (h <= topo_ - MARGEM) {
            int col = alvo(b);
            if (cursores_[col] - h < MARGEM) {
                fechar_pagina();
                col = 0;
            }
            por(b, col, h);
            return;
        }
        partir(b, alvo(b));
    }

    DescidaLayout resultado() {
        // Stores the page still being filled, which would otherwise be lost. Without any boxes the
        // layout has no pages.
        fechar_pagina();
        DescidaLayout l;
        l.pages = std::move(paginas_);
        l.page_size = tamanho_;
        l.margin_left = l.margin_top = l.margin_right = l.margin_bottom = MARGEM;
        l.header_height = CABECALHO;
        return l;
    }

private:
    int alvo(const DescidaBlock& b) const {
        // The "first" column is the one a continued first-column box ended in.
        if (b.type == TipoBloco::CityOrderList || b.type == TipoBloco::CarrosFechados) return primeira_;
        // Goes to the right of the city list when that list is on the current page, and stays in
        // the last column if the list ended there. After a page break the list is no longer in
        // atual_, so the first column is used.
        if (b.type == TipoBloco::Observation) {
            const bool tem_ordem = std::any_of(
                atual_.begin(), atual_.end(), [](const ItemLayout& i) { return i.type() == TipoBloco::CityOrderList; });
            return tem_ordem ? std::min(primeira_ + 1, COLUNAS - 1) : primeira_;
        }
        // The highest cursor is the column with the most room. The strict comparison gives ties to
        // the leftmost, so an empty page fills from the left.
        int melhor = 0;
        for (int c = 1; c < COLUNAS; ++c)
            if (cursores_[c] > cursores_[melhor]) melhor = c;
        return melhor;
    }

    // A box taller than a whole column, cut into parts that each fill what is
    // left of a column, from the target column rightwards.
    void partir(const DescidaBlock& b, int col) {
        const double lh = altura_linha(fonte_do_bloco(b));
        const std::vector<int> c = custos(b);
        const int fixas = linhas_fixas(b);
        std::size_t i = 0;
        bool primeira = true;
        // The primeira flag lets a box without units still produce one part made of its fixed
        // lines.
        while (primeira || i < c.size()) {
            // Whole lines that fit between the cursor and the bottom margin, padding excluded. The
            // small addition stops a room of exactly 5 lines, computed as 4.9999999999, from
            // counting as 4. An empty A4 column takes 45 city lines, so 42 rows after the 3 fixed
            // ones.
            const int cabe = static_cast<int>(std::floor((cursores_[col] - MARGEM - 2 * PADDING) / lh + 1e-9));
            int usadas = fixas;
            std::size_t j = i;
            // The first unit of a part may cost more than its own entry, because a corral row cut
            // from its record needs the city line and headings again. The following units cost
            // what custos says.
            if (j < c.size() && usadas + custo_inicial(b, c, j) <= cabe) {
                usadas += custo_inicial(b, c, j++);
                while (j < c.size() && usadas + c[j] <= cabe) usadas += c[j++];
            }
            if (j == i && i < c.size()) {
                // A partly used column is left without emitting a part. At the top of a column
                // moving on would not help, so one unit is forced in below; without that the loop
                // would never end.
                if (cursores_[col] < topo_) {  // not even one line fits what is left here
                    proxima_coluna(col);
                    continue;
                }
                usadas += custo_inicial(b, c, j++);  // a page too small for one line: it overflows
            }
            DescidaBlock p = parte(b, i, j, !primeira);
            // Later boxes meant for the first column stack under this part. It is set for each
            // part because a page change puts it back to 0.
            if (b.type == TipoBloco::CityOrderList || b.type == TipoBloco::CarrosFechados) primeira_ = col;
            por(p, col, altura_do_bloco(p));
            primeira = false;
            i = j;
            // Moves on just when units remain, so the next box can use the room under the last
            // part.
            if (i < c.size()) proxima_coluna(col);
        }
    }

    // Advances the caller's column. Past the fourth it closes the page, which also frees every
    // column.
    void proxima_coluna(int& col) {
        if (++col < COLUNAS) return;
        fechar_pagina();
        col = 0;
    }

    void por(const DescidaBlock& b, int col, double h) {
        ItemLayout it;
        it.data = b;
        it.x = MARGEM + col * (largura_ + CALHA);
        it.y = cursores_[col];
        it.w = largura_;
        it.h = h;
        it.padding = PADDING;
        it.font_size = fonte_do_bloco(b);
        it.line_height = altura_linha(it.font_size);
        it.content_height = h - 2 * PADDING;
        // The number of closed pages is the index this page will get, because empty pages are not
        // stored.
        it.page_index = static_cast<int>(paginas_.size());
        atual_.push_back(std::move(it));
        // The gap is taken off along with the height, so a cursor can end below the margin; the
        // room computed from it is then negative and nothing more fits there.
        cursores_[col] -= h + INTERVALO;
    }

    void fechar_pagina() {
        if (!atual_.empty()) paginas_.push_back(std::move(atual_));
        // A moved-from vector has no guaranteed content, so it is cleared before the next page
        // uses it.
        atual_.clear();
        reiniciar();
    }

    void reiniciar() {
        primeira_ = 0;
        for (double& c : cursores_) c = topo_;
    }

    std::pair<double, double> tamanho_;
    double largura_ = 0, topo_ = 0;
    // Top edge of the next box in each column, falling as boxes are placed.
    double cursores_[COLUNAS]{};
    // Column where the first-column boxes of the current page last ended.
    int primeira_ = 0;
    std::vector<ItemLayout> atual_;
    std::vector<std::vector<ItemLayout>> paginas_;
};

}  // namespace

ChaveOrdem chave_ordem(std::string_view texto) {
    const std::string t = text::trim(texto);
    // Eighteen digits fit in a long long, so stoll cannot overflow; longer digit strings sort as
    // text. "007" and "7" give the same key.
    if (text::is_ascii_digits(t) && t.size() <= 18) return {0, std::stoll(t), {}};
    return {1, 0, t};
}

// On A4, the width less two margins and three gaps, divided by 4, gives about 131.1 points.
double largura_coluna(double largura_pagina) { return (largura_pagina - 2 * MARGEM - (COLUNAS - 1) * CALHA) / COLUNAS; }

// Reads one time and ignores anything after the minutes: "7:5" gives "07:05" and "14:30:15" gives
// "14:30". A missing part, text or an out-of-range value such as "24:00" gives "99:99", which
// sorts after any real time.
std::string hora_valida(std::string_view hora) {
    const auto partes = text::split(text::trim(hora), ":");
    if (partes.size() < 2) return "99:99";
    const auto h = text::parse_int(text::trim(partes[0])), m = text::parse_int(text::trim(partes[1]));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return "99:99";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(*h), static_cast<int>(*m));
    return buf;
}

std::vector<DescidaBlock> create_descida_blocks(const CidadesDados& cidades_dados,
                                                const std::vector<std::string>& ordered_cities,
                                                std::string_view especie_selecionada,
                                                const std::map<std::string, std::string>& cidade_display_map,
                                                const OrdemFerros& custom_ferro_orders,
                                                const OrdemFerros& custom_ferro_moved) {
    const bool bovino = text::contains(text::upper(especie_selecionada), "BOVINO");
    std::vector<DescidaBlock> out;
    for (std::size_t i = 0; i < ordered_cities.size(); ++i) {
        const auto it = cidades_dados.find(ordered_cities[i]);
        // A skipped key still uses up its rank: if the second of three cities has no records, the
        // boxes are ranked 1 and 3.
        if (it == cidades_dados.end()) continue;
        DescidaBlock b =
            bloco_da_cidade(it->first, it->second, bovino, cidade_display_map, custom_ferro_orders, custom_ferro_moved);
        b.city_rank = static_cast<int>(i) + 1;
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<std::string> quebrar_observacao(std::string_view texto, double largura_pagina) {
    // The column's inner width with 5% to spare, about 120.7 points on A4.
    const double largura = 0.95 * (largura_coluna(largura_pagina) - 4);
    std::vector<std::string> linhas;
    for (std::string paragrafo : text::split(texto, "\n")) {
        // Text with CR LF line ends would otherwise keep a stray carriage return in each
        // paragraph.
        paragrafo = text::replace_all(paragrafo, "\r", "");
        if (text::trim(paragrafo).empty()) {
            linhas.emplace_back();
            continue;
        }
        // The font and size must match those the observation is drawn with, because drawing
        // neither wraps nor shrinks these lines.
        for (auto& l : pdf_canvas::wrap_text(paragrafo, pdf_canvas::Font::Helvetica, FONTE_OUTRAS, largura))
            linhas.push_back(std::move(l));
    }
    if (linhas.empty()) linhas.emplace_back();
    return linhas;
}

DescidaLayout calculate_descida_layout(const std::vector<DescidaBlock>& blocks, std::pair<double, double> page_size,
                                       std::string_view observacoes, const std::optional<std::string>& obs_color) {
    // Holds pointers to the two local boxes and to elements of blocks, so none of them may move
    // before the placing loop ends.
    std::vector<const DescidaBlock*> sequencia;
    DescidaBlock ordem, observacao;
    ordem.type = TipoBloco::CityOrderList;
    for (const auto& b : blocks)
        if (b.type == TipoBloco::City) ordem.cities.push_back(b.city_display.empty() ? b.city : b.city_display);
    if (!ordem.cities.empty()) sequencia.push_back(&ordem);
    // The first closed-cars box is placed; the last loop leaves out this kind altogether, so a
    // second one would not be printed.
    const auto carros = std::find_if(blocks.begin(), blocks.end(),
                                     [](const DescidaBlock& b) { return b.type == TipoBloco::CarrosFechados; });
    if (carros != blocks.end()) sequencia.push_back(&*carros);
    const std::string obs = text::upper(text::trim(observacoes));
    if (!obs.empty()) {
        observacao.type = TipoBloco::Observation;
        observacao.text = obs;
        observacao.color = obs_color;
        observacao.wrapped_lines = quebrar_observacao(obs, page_size.first);
        sequencia.push_back(&observacao);
    }
    for (const auto& b : blocks)
        if (b.type != TipoBloco::CarrosFechados) sequencia.push_back(&b);

    Paginador p(page_size);
    // The order matters to alvo: the observation looks for a city list that has already been
    // placed.
    for (const DescidaBlock* b : sequencia) p.colocar(*b);
    return p.resultado();
}

double ler_numero(std::string_view texto) { return record_rules::ler_quantidade(texto); }

// An empty box means that no brand is closed or that the table has no FERRO column, and it prints
// a message. An exception is logged and gives no box at all.
std::optional<DescidaBlock> _build_carros_fechados_block(const TextTable& df, std::string_view especie_selecionada) {
    try {
        DescidaBlock b;
        b.type = TipoBloco::CarrosFechados;
        const auto fechados = descida_inputs::_load_ferros_fechados_principal(especie_selecionada);
        const auto col_ferro = df.column_index("FERRO");
        if (fechados.empty() || !col_ferro) return b;
        std::set<std::string> chaves;
        // Brands are normalised here exactly as the table's cells are below; if the two differed,
        // closed brands would not match.
        for (const auto& f : fechados) chaves.insert(text::upper(registro_ferros::texto_do_ferro(f)));

        // Takes the first heading that exists, so the females' column is found with or without its
        // accent.
        auto coluna = [&](std::initializer_list<const char*> nomes) -> std::optional<std::size_t> {
            for (const char* n : nomes)
                if (auto c = df.column_index(n)) return c;
            return std::nullopt;
        };
        const auto c_curral = coluna({"CURRAL"}), c_m = coluna({"MACHOS"}), c_f = coluna({"FÊMEAS", "FEMEAS"}),
                   c_t = coluna({"TOTAL"}), c_marca = coluna({"MARCA"});
        auto valor = [&](std::size_t r, const std::optional<std::size_t>& c) {
            return c ? std::string_view(df.cell(r, *c)) : std::string_view();
        };

        std::map<std::tuple<std::string, std::string, std::string>, std::size_t> indice;
        for (std::size_t r = 0; r < df.row_count(); ++r) {
            const std::string ferro = text::upper(registro_ferros::texto_do_ferro(df.cell(r, *col_ferro)));
            if (!chaves.count(ferro)) continue;
            std::string curral = text::upper(text::trim(valor(r, c_curral)));
            // Gives lots without a corral a common key, so they add up into one row.
            if (curral.empty()) curral = "-";
            const std::string marca = text::upper(text::trim(valor(r, c_marca)));
            const double m = ler_numero(valor(r, c_m)), f = ler_numero(valor(r, c_f));
            const std::string_view t = valor(r, c_t);
            // The sum of both sexes stands in for a blank total: 3 males and 4 females give 7. A
            // cell holding 0 is kept as 0.
            const double total = text::trim(t).empty() ? m + f : ler_numero(t);
            auto [pos, novo] = indice.emplace(std::make_tuple(curral, ferro, marca), b.carros.size());
            if (novo) b.carros.push_back(CarroFechado{curral, ferro, marca});
            CarroFechado& c = b.carros[pos->second];
            c.machos += m;
            c.femeas += f;
            c.total += total;
        }
        // Sorting by brand alone is enough because the sort is stable: lots of one brand keep the
        // order of the table.
        std::stable_sort(b.carros.begin(), b.carros.end(), [](const CarroFechado& a, const CarroFechado& c) {
            const auto ka = chave_ordem(a.ferro), kc = chave_ordem(c.ferro);
            if (ka.grupo != kc.grupo) return ka.grupo < kc.grupo;
            return ka < kc;
        });
        for (auto& c : b.carros) c.is_matriz = c.marca == "MATRIZ";
        return b;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return std::nullopt;
    }
}

// The field names must match those cidades_dados_de_json reads. A city without records is written
// as an empty list, so it survives the round trip.
Json cidades_dados_json(const CidadesDados& dados) {
    Json out = Json::object();
    for (const auto& [cidade, itens] : dados) {
        Json lista = Json::array();
        for (const auto& i : itens)
            lista.push_back({{"curral", i.curral},
                             {"ferro", i.ferro},
                             {"machos", i.machos},
                             {"femeas", i.femeas},
                             {"total", i.total},
                             {"gta", i.gta},
                             {"hora", i.hora}});
        out[cidade] = std::move(lista);
    }
    return out;
}

OrdemFerros ordem_ferros_de_json(const Json& valor) {
    OrdemFerros out;
    if (!valor.is_object()) return out;
    for (const auto& [cidade, lista] : valor.items()) {
        if (!lista.is_array()) continue;
        // The city gets its entry before its brands are read, so a list with no usable brand gives
        // an empty order rather than no entry.
        auto& v = out[cidade];
        for (const Json& f : lista)
            if (auto t = registro_ferros::ferro_do_json(f)) v.push_back(*t);
    }
    return out;
}

}  // namespace descida

namespace descida {

namespace {

// Fractions are cut, so 3.9 gives 3. Numeric strings go through ler_numero, and null, booleans,
// lists and objects count as 0.
long inteiro_de(const Json& v) {
    if (v.is_number_integer()) return v.get<long>();
    if (v.is_number()) return static_cast<long>(v.get<double>());
    if (v.is_string()) return static_cast<long>(ler_numero(v.get<std::string>()));
    return 0;
}

// A number is kept as its JSON text, so a brand sent as 12 becomes "12".
std::string texto_de(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

}  // namespace

// Unlike ordem_ferros_de_json, which drops what it cannot read, this stops at the first malformed
// list or record, and the caller gets no partial result.
CidadesDados cidades_dados_de_json(const Json& valor) {
    CidadesDados out;
    if (valor.is_null()) return out;
    if (!valor.is_object()) throw std::runtime_error("Lista de registros por cidade inválida.");
    for (const auto& [cidade, lista] : valor.items()) {
        if (!lista.is_array()) throw std::runtime_error("Lista de registros inválida para a cidade " + cidade + ".");
        auto& itens = out[cidade];
        for (const Json& e : lista) {
            if (!e.is_object()) throw std::runtime_error("Registro inválido para a cidade " + cidade + ".");
            ItemRegistro i;
            // A missing field is read as null, which becomes an empty text here and 0 in the
            // counts below. The object check above is needed because value() throws on other JSON
            // types.
            i.curral = texto_de(e.value("curral", Json()));
            i.ferro = texto_de(e.value("ferro", Json()));
            i.machos = inteiro_de(e.value("machos", Json()));
            i.femeas = inteiro_de(e.value("femeas", Json()));
            i.total = inteiro_de(e.value("total", Json()));
            i.gta = texto_de(e.value("gta", Json()));
            i.hora = texto_de(e.value("hora", Json()));
            itens.push_back(std::move(i));
        }
    }
    return out;
}

}  // namespace descida
