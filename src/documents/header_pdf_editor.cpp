/*
 * Supplies the header editor with its fixed lists and labels and draws the one-page PDF sample of
 * a company's or model's header. The sample reads logo sizes, title and company fields from the
 * header JSON, hands them to the traceability report's own header table, adds fixed lots and draws
 * the result on a landscape page. The document list doubles as label source and as search order
 * for the sample's title. Wrong or missing header values fall back to defaults, while drawing and
 * writing failures leave as exceptions.
 */
#include "documents/header_pdf_editor.hpp"

#include <cmath>

#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_table.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "documents/traceability/rastreabilidade_pdf.hpp"

namespace header_pdf_editor {

namespace {

using pdf_table::Cell;
using pdf_table::TableLayout;

// Accepts a JSON number or a text with either decimal sign, so "3,5" and "3.5" both give 3.5. A
// missing key, another JSON type, unreadable text or a non-finite result gives `padrao`; zero and
// negative numbers pass through unchanged.
double numero(const Json& h, std::string_view key, double padrao) {
    if (!h.is_object()) return padrao;
    const auto it = h.find(std::string(key));
    if (it == h.end()) return padrao;
    if (it->is_number()) {
        const double v = it->get<double>();
        return std::isfinite(v) ? v : padrao;
    }
    if (it->is_string()) {
        const auto v = text::parse_double(text::replace_all(text::trim(it->get<std::string>()), ",", "."));
        if (v && std::isfinite(*v)) return *v;
    }
    return padrao;
}

}  // namespace

// The order carries meaning beyond display: titulo_da_previa takes the first entry whose title is
// set, so moving an entry can change the sample's title.
const std::vector<TituloDocumento>& TITULOS_DOCUMENTOS() {
    static const std::vector<TituloDocumento> t = {
        {"__doc_rastreabilidade_bovino__", "titulo_rastreabilidade_bovino", "Título Rastreabilidade (Bovino):"},
        {"__doc_rastreabilidade_suino__", "titulo_rastreabilidade_suino", "Título Rastreabilidade (Suíno):"},
        {"__doc_ficha_curral_bovino__", "titulo_ficha_curral_bovino", "Título Ficha de Curral (Bovino):"},
        {"__doc_ficha_curral_suino__", "titulo_ficha_curral_suino", "Título Ficha de Curral (Suíno):"},
        {"__doc_tavernil__", "titulo_tavernil", "Título Tavernil:"},
        {"__doc_ficha_tavernil__", "titulo_ficha_tavernil", "Título Ficha Tavernil:"},
        {"__doc_descida__", "titulo_descida", "Título Descida:"},
        {"__doc_subida__", "titulo_subida", "Título Subida:"},
        {"__doc_camaras__", "titulo_camaras", "Título Câmara Fria:"},
        {"__doc_balanca__", "titulo_balanca", "Título Balança / Entrada:"},
        {"__doc_currais__", "titulo_currais", "Título Relatório de Currais:"},
    };
    return t;
}

const std::vector<std::string>& CAMPOS_EMPRESA() {
    static const std::vector<std::string> c = {"estabelecimento", "sie", "endereco", "municipio"};
    return c;
}

const std::vector<std::string>& CAMPOS_LOGO() {
    static const std::vector<std::string> c = {"logo_path", "logo_width_cm", "logo_height_cm"};
    return c;
}

std::string rotulo_campo(std::string_view key) {
    static const std::vector<std::pair<std::string_view, std::string_view>> fixos = {
        {"estabelecimento", "Estabelecimento:"},
        {"sie", "SIE:"},
        {"endereco", "Endereço:"},
        {"municipio", "Município:"},
        {"logo_path", "Arquivo da Logo:"},
        {"logo_width_cm", "Largura logo (cm):"},
        {"logo_height_cm", "Altura logo (cm):"},
    };
    for (const auto& [k, l] : fixos)
        if (k == key) return std::string(l);
    // Titles take their label from TITULOS_DOCUMENTOS, so a document added there needs no second
    // entry here.
    for (const auto& t : TITULOS_DOCUMENTOS())
        if (t.title_key == key) return t.label;
    return std::string(key) + ":";
}

// Each row fills the 13 columns by position, and TOTAL is MACHOS plus FÊMEAS (5 + 3 = 8 in the
// first row).
TextTable _dados_exemplo_rastreabilidade() {
    TextTable t({"HORA", "CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL", "ESPÉCIE", "MUNICÍPIO (ORIGEM)",
                 "NOME DA FAZENDA", "PROP. (DESTINO)", "PROP. (ORIGEM)", "DATA", "G.T.A."});
    t.add_row({"08:00", "01", "123", "5", "3", "8", "BOVINO", "SERRINHA", "FAZENDA BOA VISTA", "JOÃO PEREIRA",
               "ANTÔNIO CARLOS SOUZA", "01/01/2026", "001"});
    t.add_row({"09:30", "02", "456", "2", "4", "6", "BOVINO", "FEIRA DE SANTANA", "FAZENDA SÃO JOSÉ",
               "MARIA DOS SANTOS", "JOSÉ RIBEIRO LIMA", "01/01/2026", "001"});
    return t;
}

// Trimming serves only to test for emptiness; the title is returned with its own blanks.
std::string titulo_da_previa(const Json& h, const std::optional<std::string>& chave_titulo) {
    if (chave_titulo && !text::trim(json_utils::get_text(h, *chave_titulo)).empty())
        return json_utils::get_text(h, *chave_titulo);
    for (const auto& t : TITULOS_DOCUMENTOS())
        if (!text::trim(json_utils::get_text(h, t.title_key)).empty()) return json_utils::get_text(h, t.title_key);
    return TITULO_PADRAO_PREVIA;
}

fs::path _gerar_pdf_preview(const Json& header_cfg, const fs::path& output_path,
                            const std::optional<std::string>& chave_titulo, const config::CompanyArg& company_id) {
    // Anything but an object becomes an empty header, so the sample still draws from defaults.
    const Json h = header_cfg.is_object() ? header_cfg : Json::object();
    const std::string estabelecimento = config::resolve_estabelecimento(h);
    const double logo_w = numero(h, "logo_width_cm", 3.5), logo_h = numero(h, "logo_height_cm", 1.6);
    fs::path logo = config::resolve_logo_path(h, company_id);
    std::error_code ec;
    // The error_code form answers false for a missing file where the other overload could throw.
    // If no prepared copy comes back, the resolved path stays in use.
    if (fs::is_regular_file(logo, ec)) {
        // The prepared copy: a logo PNG is decoded and compressed once per process.
        if (auto copia = photo_cache::_normalize_foto_para_draw(logo)) logo = *copia;
    }

    // The traceability sheet's own header block, over sample lots.
    rastreabilidade_pdf::Cabecalho cabecalho;
    cabecalho.titulo = titulo_da_previa(h, chave_titulo);
    cabecalho.estabelecimento = estabelecimento;
    cabecalho.sie = json_utils::get_text(h, "sie");
    cabecalho.endereco = json_utils::get_text(h, "endereco");
    cabecalho.municipio = json_utils::get_text(h, "municipio");
    cabecalho.dia = "01/01/2026";
    cabecalho.logo = {logo, logo_w, logo_h};
    TableLayout t = rastreabilidade_pdf::tabela_cabecalho(cabecalho);
    // Ten cells per lot, matched by position to the columns of tabela_cabecalho; a change of
    // columns there has to be followed here.
    static const std::vector<std::vector<std::string>> lotes = {
        {"08:00", "05", "123", "10", "12", "22", "SERRINHA", "JOÃO PEREIRA", "FAZENDA BOA VISTA", "123456"},
        {"09:30", "07", "456", "5", "8", "13", "SERRINHA", "MARIA DOS SANTOS", "FAZENDA SÃO JOSÉ", "654321"},
        {"11:00", "12", "789", "0", "15", "15", "FEIRA DE SANTANA", "JOSÉ RIBEIRO LIMA", "FAZENDA ALVORADA", "987654"},
    };
    for (const auto& lote : lotes) {
        std::vector<Cell> cells;
        for (const std::string& v : lote) cells.push_back(Cell::plain(v));
        t.add_row(std::move(cells), pdf_table::cm(0.65));
    }

    pdf_canvas::Canvas canvas;
    canvas.set_title("Prévia do cabeçalho");
    // Height and width are swapped on purpose: the long A4 side becomes the page width, which
    // makes the page landscape.
    canvas.begin_page(pdf_canvas::A4_HEIGHT_MM, pdf_canvas::A4_WIDTH_MM);
    const double margem = pdf_table::cm(0.5);
    const double largura_util = pdf_canvas::A4_HEIGHT_MM - 2 * margem;
    // Centres the table between the margins. With 287 mm usable and a 277 mm table the shift is 5
    // mm, so it starts at 10 mm; a table wider than the usable space starts at the left margin.
    t.draw(canvas, margem + std::max(0.0, (largura_util - t.width_mm()) / 2), margem);
    // Canvas::save does not create folders, so this has to come first. A bare file name has no
    // parent and needs none.
    if (!output_path.parent_path().empty()) fs::create_directories(output_path.parent_path());
    canvas.save(output_path);
    return output_path;
}

}  // namespace header_pdf_editor
