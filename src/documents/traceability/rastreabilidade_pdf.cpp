/*
 * Turns lot records into traceability PDFs, one for each pair of species and GTA status. Both ways
 * in, the stored records and the JSON rows, build a text table and meet in _gerar_de_tabela, which
 * merges columns, keeps the requested species, orders the lots and splits them into groups. Each
 * group goes through desenhar_arquivo: rows with ditto marks are measured, cut into sheets by
 * montar_folhas and drawn under a full header with signature lines below. The order of steps
 * matters, since the marks need a GTA's lots side by side and the cutting needs measured heights.
 * Failures come back as a DocumentResult, and a group that fails does not stop the others.
 */
#include "documents/traceability/rastreabilidade_pdf.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "core/utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_table.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "documents/record_rules.hpp"
#include "documents/report_day.hpp"
#include "documents/traceability/rastreabilidade_dados.hpp"
#include "store/database.hpp"

namespace rastreabilidade_pdf {

namespace {

using pdf_canvas::Align;
using pdf_canvas::Font;
using pdf_table::Cell;
using pdf_table::TableLayout;
using rastreabilidade_dados::ASPAS;
using rastreabilidade_dados::Linha;

constexpr const char* SEM_REGISTROS_ESPECIE = "Nenhum registro encontrado para a espécie/data informada.";
constexpr const char* SEM_HISTORICO = "Nenhum registro histórico foi informado para gerar o PDF.";
constexpr double LARGURA_MEDIDA_FOLGA_PT = 72.0 / 2.54 * 0.4;  // a cell wraps beyond its column less 0.4 cm
constexpr double FONTE = 8, ENTRELINHA_QUEBRADA = 9;

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("reports"); }

std::string sem_acentos_maiusculo(std::string_view s) { return text::upper(text::remove_accents(text::trim(s))); }

std::string numero_texto(double v) {
    if (v == 0) return "0";
    return utils::formatar_para_impressao(database::cell_text(Json(v)));
}

// ---- selecting and ordering ----

std::optional<std::size_t> coluna_gta(const TextTable& t) {
    // The names are tried in this order and the first one present wins, whatever its place in the
    // table.
    for (const char* nome : {"G.T.A.", "GTA", "G_T_A"})
        if (auto c = t.column_index(nome)) return c;
    return std::nullopt;
}

// The index list sets both which rows are copied and their order, so this one helper filters,
// sorts and splits into groups. The header is kept, so column indexes stay valid in the copy.
TextTable linhas_da_tabela(const TextTable& t, const std::vector<std::size_t>& quais) {
    TextTable out = t.header_only();
    out.reserve_rows(quais.size());
    for (std::size_t r : quais) out.add_row(t.row(r));
    return out;
}

// Lots without a GTA first, in table order; then each GTA's lots together,
// the GTAs in the order of their last lot.
std::vector<std::size_t> ordem_das_linhas(const TextTable& t) {
    std::vector<std::size_t> ordem;
    const auto c = coluna_gta(t);
    if (!c) {
        for (std::size_t r = 0; r < t.row_count(); ++r) ordem.push_back(r);
        return ordem;
    }
    std::map<std::string, std::vector<std::size_t>> grupos;
    // With GTAs A, B, none, A, C in rows 0 to 4, row 2 goes straight to the front and the groups
    // are A {0, 3}, B {1}, C {4}. Their last rows are 3, 1 and 4, so the result is 2, 1, 0, 3, 4.
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        const std::string& gta = t.cell(r, *c);
        if (record_rules::sem_gta(gta)) ordem.push_back(r);
        else grupos[text::trim(gta)].push_back(r);
    }
    // Pointers into the map's values, valid because the map is not changed any more. No group is
    // empty, so back() is defined, and a row belongs to one group only, so no two compare equal.
    std::vector<const std::vector<std::size_t>*> por_ultima;
    for (const auto& [gta, linhas] : grupos) por_ultima.push_back(&linhas);
    std::sort(por_ultima.begin(), por_ultima.end(), [](auto* a, auto* b) { return a->back() < b->back(); });
    for (const auto* g : por_ultima) ordem.insert(ordem.end(), g->begin(), g->end());
    return ordem;
}

std::string dia_impresso(const TextTable& t, const std::string& data_movimento) {
    const auto c = t.column_index("DATA");
    if (!c) return data_movimento;
    // Reads the first row, so the table must not be empty; the caller has already returned when no
    // lot matched. The lots are in their final order by then, and this one lot's day serves all
    // the files of the run.
    const std::string& valor = t.cell(0, *c);
    if (auto d = report_day::ler_data_dia_primeiro(valor)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d->dia, d->mes, d->ano);
        return buf;
    }
    // A date that cannot be read is printed as it stands.
    return valor;
}

// "DD/MM/YYYY" as "YYYY-MM-DD"; today for anything else.
std::string pasta_do_dia(const std::string& dia) {
    if (dia.size() == 10 && dia[2] == '/' && dia[5] == '/') {
        // "05/03/2025" gives "2025", "03" and "05", joined as "2025-03-05". The result is read
        // back as a date, so text that merely has slashes in the right places falls through to
        // today.
        const std::string iso = dia.substr(6, 4) + "-" + dia.substr(3, 2) + "-" + dia.substr(0, 2);
        if (report_day::ler_data_dia_primeiro(iso)) return iso;
    }
    return time_utils::format_local("%Y-%m-%d");
}

std::optional<fs::path> pasta_padrao(const std::string& dia) {
    // On the hosted server the company's own folder: never one shared by all companies.
    const std::optional<fs::path> base = config::get_company_reports_dir();
    // The caller reports a missing folder as a company that could not be identified.
    if (!base) return std::nullopt;
    const std::string nome = pasta_do_dia(dia);
    // When the reports folder is already the day's own folder it is used as it is, so no second
    // day folder is nested in it.
    return base->filename() == nome ? *base : *base / nome;
}

// A species as a file-name part: the characters no file name may hold become "_".
std::string parte_de_nome(std::string s) {
    // The cast to unsigned keeps accented letters: where char is signed, a UTF-8 byte such as 0xC3
    // is negative and would count as a control character.
    for (char& c : s)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' ||
            static_cast<unsigned char>(c) < 0x20)
            c = '_';
    // These two names mean folders, so they are replaced when they are the whole text.
    if (s == "." || s == "..") s = "_";
    return s;
}

// ---- the sheet ----

std::string texto_do_cabecalho(const Json& h, const std::string& chave) {
    return h.is_object() ? json_utils::get_text(h, chave) : std::string();
}

Cabecalho cabecalho_da_especie(const std::string& especie, const std::string& dia) {
    // "Suíno" and "SUINOS" both contain "SUI" once accents and case are gone; every other species
    // takes the cattle header.
    const bool suino = text::contains(sem_acentos_maiusculo(especie), "SUI");
    const Json h = config::load_header_config(
        std::nullopt, std::nullopt, suino ? "__doc_rastreabilidade_suino__" : "__doc_rastreabilidade_bovino__");
    Cabecalho c;
    // "Suíno Macho" gives the key "titulo_rastreabilidade_suino_macho". That title is tried first,
    // then the general one, and a title of blanks counts as missing.
    const std::string chave = text::replace_all(text::lower(text::remove_accents(text::trim(especie))), " ", "_");
    for (const std::string& k : {"titulo_rastreabilidade_" + chave, std::string("titulo_rastreabilidade")}) {
        const std::string t = texto_do_cabecalho(h, k);
        if (!text::trim(t).empty()) {
            c.titulo = t;
            break;
        }
    }
    if (c.titulo.empty()) c.titulo = "CONTROLE DE RASTREABILIDADE " + text::upper(especie) + " / CURRAL";
    c.estabelecimento = config::resolve_estabelecimento(h);
    c.sie = texto_do_cabecalho(h, "sie");
    c.endereco = texto_do_cabecalho(h, "endereco");
    c.municipio = texto_do_cabecalho(h, "municipio");
    c.dia = dia;
    c.logo = config::get_logo_settings();
    // Drawn from the process's prepared copy (an RGB JPEG made once), so each
    // file does not decode and compress the PNG again.
    std::error_code ec;
    // When there is no file at the path or no copy can be made, the configured path stays.
    if (fs::is_regular_file(c.logo.path, ec))
        if (auto copia = photo_cache::_normalize_foto_para_draw(c.logo.path)) c.logo.path = *copia;
    return c;
}

pdf_table::TableStyle estilo_da_tabela() {
    pdf_table::TableStyle s;
    s.font = Font::Helvetica;
    s.size_pt = FONTE;
    s.align = Align::Center;
    s.grid_pt = 0.5;
    return s;
}

std::vector<double> larguras() { return std::vector<double>(std::begin(LARGURAS), std::end(LARGURAS)); }

TableLayout tabela_assinaturas() {
    // Shares the font size of the main table but drops its grid, so the underscores are the only
    // lines to sign on.
    pdf_table::TableStyle s = estilo_da_tabela();
    s.font = Font::HelveticaBold;
    s.align = Align::Left;
    s.grid_pt = 0;
    TableLayout t({125, 125}, s);
    const std::string traco(44, '_');
    t.add_row({Cell::plain(traco), Cell::plain(traco)});
    t.add_row({Cell::plain("MONITOR"), Cell::plain("RECEBIMENTO")});
    return t;
}

// One printed lot: its ten texts, which of them wrap, and its height.
struct LinhaImpressa {
    // The flags and the height below belong to the texts medir last saw; whoever changes a text
    // must call medir again.
    Linha textos;
    std::array<bool, 10> quebra{};
    double altura = LINHA;
};

// Blanks and ditto marks are left out of the measuring.
bool simples(const std::string& s) { return s.empty() || s == ASPAS || s == "\"\""; }

void medir(LinhaImpressa& l) {
    bool alguma = false;
    for (std::size_t i = 0; i < 10; ++i) {
        // The 0.4 cm taken off is about 11.3 pt, so in a column of 20 mm, about 56.7 pt, a text
        // wraps once it is wider than about 45.4 pt.
        const double limite = pdf_canvas::mm_to_pt(LARGURAS[i]) - LARGURA_MEDIDA_FOLGA_PT;
        l.quebra[i] = !simples(l.textos[i]) && pdf_canvas::text_width(l.textos[i], Font::Helvetica, FONTE) > limite;
        alguma = alguma || l.quebra[i];
    }
    // There are just two heights: one wrapped cell or several give the same taller row.
    l.altura = alguma ? LINHA_QUEBRADA : LINHA;
}

// Passes on the height medir chose, so the drawn table is as tall as the sum montar_folhas worked
// with. Cells marked as wrapping become left-aligned paragraphs that may break inside a word; the
// others follow the table's centred style.
void adicionar_linha(TableLayout& t, const LinhaImpressa& l) {
    std::vector<Cell> cells(10);
    for (std::size_t i = 0; i < 10; ++i) {
        if (l.textos[i].empty()) continue;
        cells[i] = l.quebra[i] ? Cell::paragraph(l.textos[i], pdf_canvas::WrapMode::AnyCharacter)
                                     .with_font(Font::Helvetica, FONTE)
                                     .with_leading(ENTRELINHA_QUEBRADA)
                                     .with_align(Align::Left)
                               : Cell::plain(l.textos[i]);
    }
    t.add_row(std::move(cells), l.altura);
}

struct Folha {
    std::vector<LinhaImpressa> linhas;
};

// Sheets filled greedily within the height limit, each continuing a GTA block
// with its origin printed again on its first row.
std::vector<Folha> montar_folhas(std::vector<LinhaImpressa> linhas, double fixo) {
    // The first lot of each GTA that prints its municipality: the block's origin.
    std::map<std::string, LinhaImpressa> referencia;
    for (const auto& l : linhas) {
        const std::string& gta = l.textos[rastreabilidade_dados::COL_GTA];
        const std::string& mun = l.textos[rastreabilidade_dados::COL_MUNICIPIO];
        // A block whose full row has no municipality gets no reference, and its ditto marks then
        // stay even at the top of a sheet.
        if (gta.empty() || gta == ASPAS || mun.empty() || mun == ASPAS || record_rules::sem_gta(gta)) continue;
        referencia.emplace(gta, l);
    }
    std::vector<Folha> folhas;
    // The last real GTA printed on the sheets so far, which tells whose block a sheet opening with
    // a ditto mark continues.
    std::string gta_em_vigor;
    std::size_t i = 0;
    while (i < linhas.size()) {
        Folha f;
        double altura = fixo;
        while (i + f.linhas.size() < linhas.size()) {
            const LinhaImpressa& prox = linhas[i + f.linhas.size()];
            // The first row is taken whatever its height, so each sheet uses up at least one row
            // and the outer loop ends. The small tolerance absorbs rounding in the summed heights.
            if (!f.linhas.empty() && altura + prox.altura > LIMITE_FOLHA + 1e-6) break;
            altura += prox.altura;
            f.linhas.push_back(prox);
        }
        // At the top of a later sheet a ditto mark would refer to a row on another page, so the
        // block's origin is written out again. The change is made on the sheet's own copy of the
        // row.
        if (!folhas.empty() && f.linhas.front().textos[rastreabilidade_dados::COL_GTA] == ASPAS) {
            if (auto ref = referencia.find(gta_em_vigor); ref != referencia.end()) {
                LinhaImpressa& primeira = f.linhas.front();
                altura -= primeira.altura;
                for (std::size_t c = rastreabilidade_dados::PRIMEIRA_REPETIDA; c < 10; ++c)
                    primeira.textos[c] = ref->second.textos[c];
                // The origin texts may need to wrap where the marks did not, so the row is
                // measured again and the sheet's height corrected.
                medir(primeira);
                altura += primeira.altura;
            }
        }
        // Say the limit is 190, the fixed part 60 and thirteen rows of 10 fill the sheet. If the
        // first row grows to 18 the sum is 198, and dropping the last row brings it to 188. At
        // least one row stays.
        while (f.linhas.size() > 1 && altura > LIMITE_FOLHA + 1e-6) {
            altura -= f.linhas.back().altura;
            f.linhas.pop_back();
        }
        // Runs after the surplus rows are gone, so a GTA that moved to the next sheet is not taken
        // as already printed.
        for (const auto& l : f.linhas) {
            const std::string& gta = l.textos[rastreabilidade_dados::COL_GTA];
            if (!gta.empty() && gta != ASPAS && !record_rules::sem_gta(gta)) gta_em_vigor = gta;
        }
        // Moves on by the rows kept, so those dropped above open the next sheet.
        i += f.linhas.size();
        folhas.push_back(std::move(f));
    }
    if (!folhas.empty()) {
        // The last sheet is ruled down to the bottom with blank rows.
        Folha& ultima = folhas.back();
        double altura = fixo;
        for (const auto& l : ultima.linhas) altura += l.altura;
        // With 25 left and rows of 10, two blank rows are added. They have no text, but the
        // table's grid still rules their cells.
        while (altura + LINHA <= LIMITE_FOLHA + 1e-6) {
            ultima.linhas.push_back(LinhaImpressa{});
            altura += LINHA;
        }
    }
    return folhas;
}

// Replaces the file only once the new one is written; a file that refuses the
// replacement (open in another program, read-only) stays as it is and the
// report goes to "<stem>_<YYYYmmdd_HHMMSS>.pdf" beside it.
fs::path gravar(pdf_canvas::Canvas& canvas, const fs::path& alvo) {
    std::error_code ec;
    const bool existe = fs::exists(alvo, ec);
    // Write permission is asked for beforehand, because replacing a file by rename needs rights on
    // the folder and not on the file, so a read-only report could otherwise be lost.
    if (!existe || ::access(alvo.c_str(), W_OK) == 0) {
        try {
            canvas.save(alvo);
            return alvo;
        } catch (const pdf_canvas::PdfError&) {
            // With no old file in the way the failure has another cause, and a second name in the
            // same folder would not help; the error goes up to the caller.
            if (!existe) throw;
        }
    }
    const fs::path outro =
        alvo.parent_path() / (alvo.stem().string() + "_" + time_utils::format_local("%Y%m%d_%H%M%S") + ".pdf");
    // The file can end up under another name, so callers must go on with the returned path and not
    // with the one they asked for.
    return canvas.save_new(outro);
}

fs::path desenhar_arquivo(const TextTable& grupo, const std::string& especie, const std::string& dia,
                          const fs::path& alvo) {
    // A working copy, since processar_repeticao_gta changes its table in place.
    TextTable tabela = grupo;
    std::vector<LinhaImpressa> linhas;
    for (Linha& t : rastreabilidade_dados::processar_repeticao_gta(tabela)) {
        // Done after the totals are worked out and before medir, so the blanks affect neither the
        // sums nor the row heights.
        for (std::size_t c : {3, 4})
            if (t[c] == "0" || t[c] == "0.0") t[c].clear();  // a zero count prints blank; TOTAL keeps its 0
        LinhaImpressa l;
        l.textos = std::move(t);
        medir(l);
        linhas.push_back(std::move(l));
    }
    const Cabecalho cab = cabecalho_da_especie(especie, dia);
    const TableLayout assinaturas = tabela_assinaturas();
    // What each sheet needs besides its lots: header, gap and signature lines. The header is the
    // same on every sheet, so measuring it once is enough.
    const double fixo = tabela_cabecalho(cab).height_mm() + ESPACO_ASSINATURAS + assinaturas.height_mm();

    pdf_canvas::Canvas canvas;
    canvas.set_title(cab.titulo);
    pdf_table::PageFlow fluxo(canvas, {PAGINA_LARGURA, PAGINA_ALTURA, MARGEM, MARGEM, MARGEM, MARGEM});
    for (const Folha& f : montar_folhas(std::move(linhas), fixo)) {
        // A fresh table for each sheet, as the lots are added under the header rows and share
        // their column widths.
        TableLayout t = tabela_cabecalho(cab);
        for (const auto& l : f.linhas) adicionar_linha(t, l);
        fluxo.new_page();
        fluxo.table(t, Align::Center);
        fluxo.space(ESPACO_ASSINATURAS);
        fluxo.table(assinaturas, Align::Left);
    }
    return gravar(canvas, alvo);
}

void imagem_resumo_ausente() {
    static std::once_flag uma_vez;
    // One warning for the life of the process, however many reports ask for the image.
    std::call_once(uma_vez, [] { log()->warn("Erro na geração da imagem resumo: gerador ausente"); });
}

}  // namespace

// Builds the six rows that open each sheet: four with logo, title and establishment data, then two
// grey ones with the column titles. desenhar_arquivo uses it both to measure the fixed height and
// as the start of each sheet's table, so a row added here leaves less room for lots.
TableLayout tabela_cabecalho(const Cabecalho& c) {
    TableLayout t(larguras(), estilo_da_tabela());
    auto linha_cabecalho = [](std::string texto) {
        return Cell::paragraph(std::move(texto)).with_font(Font::HelveticaBold, FONTE).with_align(Align::Left);
    };
    std::vector<Cell> r0(10), r1(10), r2(10), r3(10);
    // The settings are in centimetres and the cell takes millimetres, hence the factor of ten.
    r0[0] = Cell::picture(c.logo.path, c.logo.width_cm * 10, c.logo.height_cm * 10, "[LOGO]")
                .with_font(Font::HelveticaBold, FONTE);
    r0[2] = Cell::paragraph(c.titulo).with_font(Font::HelveticaBold, 11).with_align(Align::Center);
    r1[2] = linha_cabecalho("ESTABELECIMENTO: " + c.estabelecimento);
    r1[8] = linha_cabecalho("SIE: " + c.sie);
    r2[2] = linha_cabecalho("ENDEREÇO: " + c.endereco);
    r2[8] = linha_cabecalho("DATA: " + c.dia);
    r3[2] = linha_cabecalho("MUNICÍPIO: " + c.municipio);
    for (auto* r : {&r0, &r1, &r2, &r3}) t.add_row(std::move(*r));
    std::vector<Cell> r4(10), r5(10);
    r4[0] = Cell::plain("HORA");
    r4[1] = Cell::plain("CURRAL");
    r4[2] = Cell::plain("ANIMAIS");
    r4[6] = Cell::plain("MUNICÍPIO (ORIGEM)");
    r4[7] = Cell::plain("PROPRIETÁRIO (DESTINO)");
    r4[8] = Cell::plain("PROPRIETÁRIO (ORIGEM)");
    r4[9] = Cell::plain("G.T.A.");
    r5[2] = Cell::plain("FERRO");
    r5[3] = Cell::plain("MACHOS");
    r5[4] = Cell::plain("FÊMEAS");
    r5[5] = Cell::plain("TOTAL");
    t.fill_row(t.add_row(std::move(r4)), pdf_table::LIGHT_GREY);
    t.fill_row(t.add_row(std::move(r5)), pdf_table::LIGHT_GREY);
    // The arguments are first column, first row, last column, last row, counted from 0 and
    // inclusive: this joins columns 0 and 1 over rows 0 to 3 for the logo. Each text was put in
    // the top left cell of its span, so moving a span means moving its text as well.
    t.span(0, 0, 1, 3);
    t.span(2, 0, 9, 0);
    t.span(2, 1, 7, 1);
    t.span(8, 1, 9, 1);
    t.span(2, 2, 7, 2);
    t.span(8, 2, 9, 2);
    t.span(2, 3, 9, 3);
    // Titles without a second level cover both title rows; "ANIMAIS" instead spans the four
    // columns from FERRO to TOTAL.
    for (std::size_t c2 : {0, 1, 6, 7, 8, 9}) t.span(c2, 4, c2, 5);
    t.span(2, 4, 5, 4);
    return t;
}

// Brings alternative column names to the display names and merges columns that end up with the
// same one. "GTA" beside "G.T.A." becomes a single "G.T.A." column at the place of whichever came
// first.
TextTable _unificar_colunas(const TextTable& registros) {
    static const std::map<std::string, std::string, std::less<>> nomes = {{"NOME_DA_FAZENDA", "NOME DA FAZENDA"},
                                                                          {"GTA", "G.T.A."},
                                                                          {"MUNICIPIO_ORIGEM", "MUNICÍPIO (ORIGEM)"},
                                                                          {"ESPECIE", "ESPÉCIE"}};
    std::vector<std::string> destino;
    std::vector<std::vector<std::size_t>> origens;
    for (std::size_t c = 0; c < registros.column_count(); ++c) {
        const std::string& nome = registros.columns()[c];
        const auto it = nomes.find(nome);
        const std::string alvo = it == nomes.end() ? nome : it->second;
        const auto pos = std::find(destino.begin(), destino.end(), alvo);
        // destino and origens grow together: entry d of origens lists the source columns that feed
        // output column d, in table order.
        if (pos == destino.end()) {
            destino.push_back(alvo);
            origens.push_back({c});
        } else {
            origens[static_cast<std::size_t>(pos - destino.begin())].push_back(c);
        }
    }
    TextTable out(destino);
    out.reserve_rows(registros.row_count());
    for (std::size_t r = 0; r < registros.row_count(); ++r) {
        TextTable::Row cells(destino.size());
        // The first source that is not blank wins for each row separately, so one lot may take its
        // value from "GTA" and the next from "G.T.A.". If all are blank the cell stays empty.
        for (std::size_t d = 0; d < destino.size(); ++d)
            for (std::size_t c : origens[d])
                if (const auto v = registros.cell(r, c); !text::trim(v).empty()) {
                    cells[d] = v;
                    break;
                }
        out.add_row(std::move(cells));
    }
    return out;
}

DocumentResult _gerar_de_tabela(const TextTable& registros, const std::string& especie_selecionada,
                                const std::string& data_movimento, const std::optional<fs::path>& output_dir) {
    try {
        if (registros.empty()) return DocumentResult::failure("Erro: CSV vazio.");
        TextTable t = _unificar_colunas(registros);
        // Makes sure the column exists, so the index can be used below even for records that came
        // without a species. It holds for the later copies too.
        const std::size_t c_especie = t.add_column("ESPÉCIE");

        // Species compared without accents or case: "Suíno", "SUINO" and "SUÍNO" are one.
        std::vector<std::size_t> da_especie;
        // An empty request keeps every lot. With a species given, lots whose species is blank are
        // left out.
        const std::string pedida = sem_acentos_maiusculo(especie_selecionada);
        for (std::size_t r = 0; r < t.row_count(); ++r)
            if (pedida.empty() || sem_acentos_maiusculo(t.cell(r, c_especie)) == pedida) da_especie.push_back(r);
        if (da_especie.empty()) return DocumentResult::failure(SEM_REGISTROS_ESPECIE);
        t = linhas_da_tabela(t, da_especie);
        // Must come before the grouping: the groups keep row order, and the ditto marks rely on a
        // GTA's lots standing next to each other.
        std::vector<std::size_t> ordem = ordem_das_linhas(t);
        t = linhas_da_tabela(t, ordem);

        const std::string dia = dia_impresso(t, data_movimento);
        // A folder given by the caller is used as it is; the day folder belongs to the default
        // place only.
        const std::optional<fs::path> pasta = output_dir ? output_dir : pasta_padrao(dia);
        if (!pasta) return DocumentResult::failure("Erro: Empresa não identificada.");
        fs::create_directories(*pasta);

        // One file per (species, GTA status), in order of first appearance.
        const auto c_gta = coluna_gta(t);
        const auto c_total = t.column_index("TOTAL");
        // The map sorts its keys, so this list keeps the order of first appearance. A key is added
        // when its row list is still empty, which is the case just once.
        std::vector<std::pair<std::string, std::string>> chaves;
        std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> grupos;
        for (std::size_t r = 0; r < t.row_count(); ++r) {
            // Without a GTA column every lot counts as having none.
            const bool sem = !c_gta || record_rules::sem_gta(t.cell(r, *c_gta));
            const auto chave = std::make_pair(t.cell(r, c_especie), std::string(sem ? "SEM GTA" : "COM GTA"));
            auto& linhas = grupos[chave];
            if (linhas.empty()) chaves.push_back(chave);
            linhas.push_back(r);
        }

        // A set, so the result names each file once, in path order and not in drawing order.
        std::set<fs::path> escritos;
        std::string ultimo_erro;
        for (const auto& chave : chaves) {
            const std::vector<std::size_t>& linhas = grupos[chave];
            double soma = 0;
            if (c_total)
                for (std::size_t r : linhas) soma += record_rules::ler_quantidade(t.cell(r, *c_total));
            // Totals of 25 and 15 for "SUINO" with a GTA give "Rastr_40_SUINO_COM_GTA.pdf". When
            // the sum is zero or there is no TOTAL column, the number of lots stands in its place.
            const std::string quantidade = soma != 0 ? numero_texto(soma) : std::to_string(linhas.size());
            const std::string especie_grupo = text::trim(chave.first).empty() ? especie_selecionada : chave.first;
            std::string nome_especie = text::upper(text::trim(especie_grupo));
            // A lot without a species gets this far only when none was asked for, so there may be
            // no name from either side.
            if (nome_especie.empty()) nome_especie = "ANIMAIS";
            const std::string stem = "Rastr_" + quantidade + "_" + parte_de_nome(nome_especie) + "_" +
                                     text::replace_all(chave.second, " ", "_");
            const fs::path alvo = *pasta / (stem + ".pdf");
            try {
                const fs::path escrito =
                    desenhar_arquivo(linhas_da_tabela(t, linhas), text::trim(especie_grupo), dia, alvo);
                // Absolute and normalized, so two spellings of one path count as the same file.
                escritos.insert(fs::absolute(escrito).lexically_normal());
                std::error_code ec;
                // Reached only after the PDF was written. The error code is ignored, as there is
                // usually no such picture to delete.
                fs::remove(*pasta / (stem + ".png"), ec);  // an older summary of this group
            } catch (const std::exception& e) {
                // Kept for the case where no file at all was written. If at least one was, the
                // result is a success and the other failures are found only in the log.
                ultimo_erro = e.what();
                log()->warn("Erro ao desenhar {}: {}", alvo.filename().string(), e.what());
            }
        }
        if (escritos.empty())
            return DocumentResult::failure(ultimo_erro.empty() ? "Erro: nada foi gerado." : ultimo_erro);
        return DocumentResult::success(std::vector<fs::path>(escritos.begin(), escritos.end()));
    } catch (const std::exception& e) {
        return DocumentResult::failure(std::string("Erro: ") + e.what());
    } catch (...) {
        // Catches what does not derive from std::exception, so the caller gets a result in that
        // case too.
        return DocumentResult::failure("Erro: falha desconhecida.");
    }
}

DocumentResult gerar_relatorio_rastreabilidade(const std::string& especie_selecionada,
                                               const std::string& data_movimento,
                                               const std::optional<fs::path>& output_dir, bool include_summary_image) {
    try {
        const TextTable registros = database::ler_csv({}, true);
        DocumentResult r = _gerar_de_tabela(registros, especie_selecionada, data_movimento, output_dir);
        // Runs after the report and leaves its result as it is; asking for the summary can do no
        // more than log a warning.
        if (include_summary_image) {
            try {
                if (config::get_company_reports_dir()) imagem_resumo_ausente();
            } catch (const std::exception&) {
                // no company folder: no summary to make
            }
        }
        return r;
    } catch (const std::exception& e) {
        return DocumentResult::failure(std::string("Erro: ") + e.what());
    } catch (...) {
        return DocumentResult::failure("Erro: falha desconhecida.");
    }
}

DocumentResult gerar_relatorio_rastreabilidade_por_registros(const Json& rows, const std::string& especie_selecionada,
                                                             const std::string& data_movimento,
                                                             const std::optional<fs::path>& output_dir) {
    try {
        if (!rows.is_array() || rows.empty()) return DocumentResult::failure(SEM_HISTORICO);
        TextTable t;
        for (const Json& row : rows) {
            // Entries that are not objects are passed over. If nothing is left, _gerar_de_tabela
            // answers with its own message for an empty table.
            if (!row.is_object()) continue;
            TextTable::NamedCells cells;
            // Values are handed over with their key, because the objects need not share the same
            // keys or the same order.
            for (auto it = row.begin(); it != row.end(); ++it) cells.emplace_back(it.key(), database::cell_text(*it));
            t.add_named_row(cells);
        }
        return _gerar_de_tabela(t, especie_selecionada, data_movimento, output_dir);
    } catch (const std::exception& e) {
        return DocumentResult::failure(std::string("Erro: ") + e.what());
    } catch (...) {
        return DocumentResult::failure("Erro: falha desconhecida.");
    }
}

}  // namespace rastreabilidade_pdf
