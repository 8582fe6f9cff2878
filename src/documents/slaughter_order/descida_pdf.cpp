/*
 * Turns a day's weighing records into two PDF documents: the slaughter order, with boxes by city,
 * and the corral report, with boxes by corral. Both filter the records, read each row into a Lido,
 * group the rows into blocks, have calculate_descida_layout place them and draw the pages under a
 * shared header. The slaughter order also settles the sequence of the cities, from a callback, a
 * saved order or a sort. The first instant of the filtered records sets the folder and the report
 * date, so selection comes before everything else. Expected stops travel as Falha and other errors
 * as std::exception, and both entry points turn them into a failed DocumentResult.
 */
#include "documents/slaughter_order/descida_pdf.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <iostream>
#include <set>

#include "core/config/config.hpp"
#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "documents/config_header.hpp"
#include "documents/pdf/pdf_canvas.hpp"
#include "documents/record_rules.hpp"
#include "documents/report_day.hpp"
#include "documents/slaughter_order/descida_draw.hpp"
#include "store/database.hpp"
#include "store/registers/descida_inputs.hpp"
#include "store/registers/registro_ferros.hpp"

namespace descida {

namespace {

using pdf_canvas::Align;
using pdf_canvas::Font;

std::string maiusculo(std::string_view s) { return text::upper(text::trim(s)); }

// Matches anywhere in the trimmed, uppercased text. Both spellings are tested because the
// comparison is by bytes and the accented letter differs from the plain one.
bool e_suino(std::string_view especie) {
    const std::string t = maiusculo(especie);
    return text::contains(t, "SUINO") || text::contains(t, "SUÍNO");
}
bool e_bovino(std::string_view especie) { return text::contains(maiusculo(especie), "BOVINO"); }

// A failure the caller sees as the document's message.
struct Falha {
    std::string mensagem;
};

// ---- record selection ----

struct Selecao {
    // The rows left after the filters; primeiro is computed from these alone, so discarded rows
    // cannot move the report to another day.
    TextTable registros;
    report_day::Instante primeiro;
};

// Entries are normalised like the record's species so that passa_especie can compare them
// directly. A setting that is not a list gives an empty result, and entries that are not text are
// skipped.
std::vector<std::string> especies_da_descida() {
    std::vector<std::string> out;
    const Json lista = config::load_species_descida();
    if (lista.is_array())
        for (const Json& e : lista)
            if (e.is_string()) out.push_back(maiusculo(e.get<std::string>()));
    return out;
}

// Pig and cattle requests match loosely; other species need equality after trimming and
// uppercasing. For cattle the permitted list decides: with "BOVINO" and "BUBALINO" listed,
// "BUBALINO" passes as an exact entry and "BOVINO NELORE" passes because it contains "BOVINO".
// With an empty list no record passes a cattle request.
bool passa_especie(const std::string& pedida, const std::string& especie_registro,
                   const std::vector<std::string>& permitidas) {
    const std::string r = maiusculo(especie_registro);
    if (e_suino(pedida)) return e_suino(r);
    if (e_bovino(pedida)) {
        // Comes before the list lookup, so a pig record stays out of a cattle document even if the
        // configured list names pigs.
        if (e_suino(r)) return false;
        const bool bovino_ok = std::find(permitidas.begin(), permitidas.end(), "BOVINO") != permitidas.end();
        return std::find(permitidas.begin(), permitidas.end(), r) != permitidas.end() ||
               (bovino_ok && text::contains(r, "BOVINO"));
    }
    return r == maiusculo(pedida);
}

// Uses the caller's table when given, else the stored records. Throws Falha when a stage leaves
// nothing, with a different message for each stage, so the user learns why there is no document.
Selecao selecionar(const std::string& especie, const std::optional<TextTable>& dataframe) {
    TextTable todos = dataframe ? *dataframe : database::ler_csv({}, true);
    if (todos.empty()) throw Falha{SEM_DADOS};

    std::vector<std::size_t> fora;
    // Rows from the two scale files are not lots of the order. A table without the source column
    // skips this step and keeps its rows.
    if (const auto c = todos.column_index("_SOURCE_FILE")) {
        for (std::size_t r = 0; r < todos.row_count(); ++r) {
            const std::string& f = todos.cell(r, *c);
            if (f == "CONTROLE_BALANCA_ENTRADA.csv" || f == "BALANCA_SESSION_CACHE.csv") fora.push_back(r);
        }
        // Indexes are collected first and dropped in one call, because removing rows inside the
        // loop would shift those still to be visited.
        todos.drop_rows(fora);
    }
    if (todos.empty()) throw Falha{SO_BALANCA};

    // A blank species means no filter: lots of all species go on together.
    if (!text::trim(especie).empty()) {
        const auto c = todos.column_index("ESPÉCIE");
        // Thrown as a runtime_error rather than a Falha, so it reaches falhou and is logged as
        // well as returned.
        if (!c) throw std::runtime_error("coluna 'ESPÉCIE' ausente nos registros");
        const auto permitidas = e_bovino(especie) ? especies_da_descida() : std::vector<std::string>{};
        // The indexes from the scale-file pass refer to the table before it shrank; keeping them
        // would drop unrelated rows.
        fora.clear();
        for (std::size_t r = 0; r < todos.row_count(); ++r)
            if (!passa_especie(especie, todos.cell(r, *c), permitidas)) fora.push_back(r);
        todos.drop_rows(fora);
        if (todos.empty()) throw Falha{"Não há registros de " + especie + "."};
    }
    Selecao s{std::move(todos), {}};
    s.primeiro = report_day::primeiro_instante(s.registros);
    return s;
}

// One record as both documents read it.
struct Lido {
    std::string ferro, curral, cidade, gta, hora;
    long machos = 0, femeas = 0, total = 0;
};

// Produces one Lido per row, in table order, lots without animals included; the callers skip
// those. Column positions are looked up once, before the loop.
std::vector<Lido> ler_registros(const TextTable& t, const descida_inputs::FerrosCidade& mapa) {
    auto col = [&](const char* nome) { return t.column_index(nome); };
    const auto c_ferro = col("FERRO"), c_curral = col("CURRAL"), c_m = col("MACHOS"), c_f = col("FÊMEAS"),
               c_t = col("TOTAL"), c_gta = col("G.T.A."), c_hora = col("HORA");
    // A column missing from the table reads as empty text, so an absent column and a blank cell
    // are handled alike below.
    auto valor = [&](std::size_t r, const std::optional<std::size_t>& c) -> std::string_view {
        return c ? std::string_view(t.cell(r, *c)) : std::string_view();
    };
    std::vector<Lido> out;
    out.reserve(t.row_count());
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        Lido l;
        l.ferro = registro_ferros::texto_do_ferro(valor(r, c_ferro));
        l.curral = limpar_curral(text::trim(valor(r, c_curral)));
        l.machos = ler_inteiro(valor(r, c_m));
        l.femeas = ler_inteiro(valor(r, c_f));
        // Lots typed with a total only count by it.
        l.total = static_cast<long>(
            record_rules::total_animais(static_cast<double>(l.machos), static_cast<double>(l.femeas), valor(r, c_t)));
        // The lookup uses the brand as texto_do_ferro returned it, not the raw cell. A brand
        // absent from the map goes under NAO_MAPEADO, so its animals still count.
        const auto cidade = mapa.ferro_to_cidade.find(l.ferro);
        l.cidade = cidade == mapa.ferro_to_cidade.end() ? NAO_MAPEADO : cidade->second;
        const std::string gta = text::trim(valor(r, c_gta));
        // Markers that mean no permit become empty text, which lets the permit count test for
        // emptiness.
        l.gta = record_rules::sem_gta(gta) ? "" : gta;
        l.hora = text::trim(valor(r, c_hora));
        out.push_back(std::move(l));
    }
    return out;
}

// Works out the path without creating anything. A folder given by the caller is used as it is,
// with no day subfolder; otherwise the day of the records names a subfolder of the company's
// reports folder.
fs::path pasta_do_dia(const std::optional<fs::path>& output_dir, const report_day::Instante& primeiro) {
    if (output_dir) return *output_dir;
    const std::optional<fs::path> base = config::get_company_reports_dir();
    if (!base) throw Falha{"Pasta de relatórios da empresa não encontrada."};
    return *base / report_day::formatar_iso(primeiro);
}

// An existing folder is not an error. The path is returned so that the call can sit inside the
// expression that builds the target file name.
fs::path criar_pasta(const fs::path& pasta) {
    std::error_code ec;
    fs::create_directories(pasta, ec);
    if (ec) throw std::runtime_error("não foi possível criar a pasta " + pasta.string() + ": " + ec.message());
    return pasta;
}

// ---- the page header ----

struct Cabecalho {
    std::string titulo, data;
    long total = 0, machos = 0, femeas = 0;
    bool mostrar_sexos = false;
    config::LogoSettings logo;
};

// Returns empty text when the configuration has no usable title; each caller then picks its own
// fallback.
std::string titulo_do_cabecalho(const char* chave_doc, const char* chave_titulo) {
    const Json h = config::load_header_config(std::nullopt, std::nullopt, std::string(chave_doc));
    return h.is_object() ? text::trim(json_utils::get_text(h, chave_titulo)) : std::string();
}

// Positions are millimetres from the top of the page: the title stands at 25, the sexes at 28.5,
// the date at 31 and the closing rule at 35. Moving the rule down can run it into the boxes, whose
// places are computed elsewhere.
void desenhar_cabecalho(pdf_canvas::Canvas& c, const Cabecalho& cab) {
    const double W = pdf_canvas::A4_WIDTH_MM, m = 5.0;
    std::error_code ec;
    // The logo is optional: a missing file is skipped, and one that cannot be drawn is logged
    // while the document goes on without it.
    if (fs::is_regular_file(cab.logo.path, ec)) {
        try {
            c.image_fit(cab.logo.path, m, 2.0, cab.logo.width_cm * 10, cab.logo.height_cm * 10);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
    }
    const double base = 25.0;
    c.text(W / 2, base, cab.titulo, Font::HelveticaBold, 14, pdf_canvas::BLACK, Align::Center);
    c.text(W - m, base, "TOTAL = " + std::to_string(cab.total), Font::HelveticaBold, 14, AZUL, Align::Right);
    if (cab.mostrar_sexos)
        c.text(W - m, base + 3.5, "Machos " + std::to_string(cab.machos) + "  Fêmeas " + std::to_string(cab.femeas),
               Font::HelveticaBold, 10, AZUL, Align::Right);
    c.text(W / 2, base + 6.0, "Data: " + cab.data, Font::Helvetica, 10, pdf_canvas::BLACK, Align::Center);
    c.line(m, base + 10.0, W - m, base + 10.0, 0.5);
}

fs::path desenhar(const DescidaLayout& layout, const Cabecalho& cab, const fs::path& alvo) {
    pdf_canvas::Canvas canvas;
    canvas.set_title(cab.titulo);
    for (const auto& pagina : layout.pages) {
        canvas.begin_page();
        desenhar_cabecalho(canvas, cab);
        for (const auto& item : pagina) draw_layout_item(canvas, item);
    }
    // With no pages to place, one page with just the header is drawn, so the saved document still
    // has a page.
    if (layout.pages.empty()) {
        canvas.begin_page();
        desenhar_cabecalho(canvas, cab);
    }
    canvas.save(alvo);  // through a temporary: a failed run keeps the old file
    return alvo;
}

// ---- the order of the cities ----

struct Ordem {
    // May hold repeats and cities without records until presentes filters it. When manual is true
    // the automatic sort is skipped and this sequence stands.
    std::vector<std::string> cidades;
    bool manual = false;
    OrdemFerros ferros, movidos;
};

std::vector<std::string> textos(const Json& lista) {
    std::vector<std::string> out;
    if (lista.is_array())
        for (const Json& e : lista)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Decides what counts as a cancelled dialog: no value, JSON null, or an empty list, object or
// text.
bool resposta_vazia(const std::optional<Json>& r) {
    return !r || r->is_null() || ((r->is_array() || r->is_object() || r->is_string()) && r->empty()) ||
           (r->is_string() && r->get<std::string>().empty());
}

// Takes ordem by value as the starting point and returns it changed. An object reply replaces the
// cities and both brand orders; any other reply replaces just the cities and keeps the brand
// orders that were passed in.
Ordem perguntar(const ReorderCallback& cb, const std::vector<std::string>& disponiveis, const CidadesDados& dados,
                const std::string& dia, const report_day::Instante& primeiro, Ordem ordem) {
    ReorderRequest pedido;
    for (const auto& c : disponiveis) pedido.cities.push_back(c);
    pedido.totals = cidades_dados_json(dados);
    pedido.weekday_key = dia;
    pedido.first_dt = report_day::formatar_carimbo(primeiro);
    std::optional<Json> resposta;
    try {
        resposta = cb(pedido);  // asked exactly once
    } catch (const std::exception& e) {
        // Converted to Falha so the callback's own message reaches the user, without passing
        // through the error log in falhou.
        throw Falha{e.what()};
    } catch (...) {
        throw Falha{"Erro desconhecido na reordenação das cidades."};
    }
    if (resposta_vazia(resposta)) throw Falha{CANCELADO};
    ordem.manual = true;
    if (resposta->is_object()) {
        const Json& r = *resposta;
        // An object without "cities" accepts the order that was offered. Missing brand keys, by
        // contrast, clear the orders passed in.
        ordem.cidades = r.contains("cities") ? textos(r["cities"]) : disponiveis;
        ordem.ferros = r.contains("ferro_orders") ? ordem_ferros_de_json(r["ferro_orders"]) : OrdemFerros{};
        // Two spellings of the key are accepted; "ferro_moved" wins when both are present.
        ordem.movidos = r.contains("ferro_moved")    ? ordem_ferros_de_json(r["ferro_moved"])
                        : r.contains("ferro_moveds") ? ordem_ferros_de_json(r["ferro_moveds"])
                                                     : OrdemFerros{};
    } else {
        ordem.cidades = textos(*resposta);
    }
    return ordem;
}

// Only cities that have records remain, each once.
std::vector<std::string> presentes(const std::vector<std::string>& ordem, const CidadesDados& dados) {
    // The first mention fixes a city's place: B, X, B, A with records for A and B gives B, A.
    // Cities that ordem does not name are not added here.
    std::vector<std::string> out;
    std::set<std::string> vistas;
    for (const auto& c : ordem)
        if (dados.count(c) && vistas.insert(c).second) out.push_back(c);
    return out;
}

// Replaces each character that Windows file names forbid, and control bytes, with one underscore.
// Bytes of accented UTF-8 letters are 0x80 or above and pass unchanged.
std::string parte_de_nome(std::string s) {
    for (char& c : s)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' ||
            static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return s;
}

// Reports the error on stderr and in the log, then hands the same text back as the document's
// failure.
DocumentResult falhou(const std::exception& e) {
    std::cerr << "Erro ao gerar relatório: " << e.what() << std::endl;
    logging_config::get_logger("reports")->error("Erro ao gerar relatório: {}", e.what());
    return DocumentResult::failure(e.what());
}

}  // namespace

// ---- record rules ----

std::string limpar_curral(std::string_view curral) {
    // Reduces a corral that may be given per sex to one label. "M: 3 F: 5" gives "M:3/F:5", "M:4
    // F:4" gives "4", "M: 7" gives "7", and a plain "12A" stays as it is.
    const std::string s = text::upper(curral);
    // Finds the first place where the letter starts a word and is followed by a colon and digits,
    // with spaces allowed around the colon, and returns those digits. A match without digits does
    // not end the search.
    auto procura = [&](char letra) -> std::optional<std::string> {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != letra) continue;
            if (i > 0) {
                // Rejects a letter inside a word, such as the M of "NUM:5". Bytes from 0x80 up
                // belong to accented letters in UTF-8, so they count as word characters too.
                const unsigned char antes = static_cast<unsigned char>(s[i - 1]);
                if (std::isalnum(antes) || antes == '_' || antes >= 0x80) continue;
            }
            std::size_t j = i + 1;
            while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
            if (j >= s.size() || s[j] != ':') continue;
            ++j;
            while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
            const std::size_t ini = j;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            if (j > ini) return s.substr(ini, j - ini);
        }
        return std::nullopt;
    };
    const auto m = procura('M'), f = procura('F');
    if (m && f) return *m == *f ? *m : "M:" + *m + "/F:" + *f;
    std::string t = text::trim(curral);
    // Reached when at most one sex has a number: the prefix goes and the rest of the text stays,
    // so "f : 12A" gives "12A". Without the colon nothing is cut, and "M12" remains "M12".
    if (!t.empty() && (t[0] == 'M' || t[0] == 'm' || t[0] == 'F' || t[0] == 'f')) {
        std::size_t j = 1;
        while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
        if (j < t.size() && t[j] == ':') t = t.substr(j + 1);
    }
    return text::trim(t);
}

// Reads a count without failing: blank text gives 0, a number loses its fraction (12.7 gives 12),
// and other text yields its first run of digits, so "cab 12/3" gives 12.
long ler_inteiro(std::string_view texto) {
    const std::string t = text::trim(texto);
    if (t.empty()) return 0;
    // The value is clamped before the cast because long has 32 bits on some platforms, where
    // converting a larger double is undefined. NaN and infinity fall through to the digit scan.
    if (const auto v = text::parse_double(t); v && std::isfinite(*v))
        return static_cast<long>(std::clamp(std::trunc(*v), -1e9, 1e9));
    std::size_t i = 0;
    while (i < t.size() && !std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    // At most nine digits are taken, so the largest value, 999999999, fits a 32-bit long and stol
    // cannot overflow. This path ignores a minus sign.
    std::size_t j = i;
    while (j < t.size() && j - i < 9 && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
    return j > i ? std::stol(t.substr(i, j - i)) : 0;
}

// Orders corrals by the first number in their names, then by text: "2", "10", "10A", and last
// names without digits, such as "-". Ties must end in the plain text comparison so that different
// names keep a consistent order.
bool curral_antes(const std::string& a, const std::string& b) {
    auto numero = [](const std::string& s) -> std::optional<long long> {
        std::size_t i = 0;
        while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == s.size()) return std::nullopt;
        // Eighteen digits fit a long long, so stoll cannot throw on a longer run.
        std::size_t j = i;
        while (j < s.size() && j - i < 18 && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        return std::stoll(s.substr(i, j - i));
    };
    const auto na = numero(a), nb = numero(b);
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    return a < b;
}

// For "ovino", 120 animals and "COM GTA" the name starts "Rastr. 120 OVINOS COM GTA" and ends with
// the short date. Pigs get a fixed plural without the accent, however the species was typed.
std::string nome_do_arquivo(std::string_view especie, long total, std::string_view status_gta,
                            std::string_view data_curta) {
    std::string plural = text::upper(text::trim(especie));
    if (e_suino(plural)) plural = "SUINOS";
    else if (!plural.ends_with("S")) plural += "S";
    // The finished name is cleaned as a whole, so a slash in the species or the date cannot turn
    // into a folder separator.
    return parte_de_nome("Rastr. " + std::to_string(total) + " " + plural + " " + std::string(status_gta) + " " +
                         std::string(data_curta) + ".pdf");
}

// ---- the slaughter order ----

DocumentResult gerar_relatorio_descida(const std::string& especie_selecionada, const std::string& observacoes,
                                       const std::optional<std::string>& obs_color,
                                       const ReorderCallback& reorder_callback,
                                       const std::optional<TextTable>& dataframe,
                                       const std::optional<fs::path>& output_dir,
                                       const OrdemFerros& custom_ferro_orders, const OrdemFerros& custom_ferro_moved) {
    try {
        const Selecao sel = selecionar(especie_selecionada, dataframe);
        // The heading and the file name use this date; the folder and the weekday key of the saved
        // order use the day of the records.
        const report_day::Instante data_relatorio = report_day::dia_seguinte(sel.primeiro);
        const fs::path pasta = pasta_do_dia(output_dir, sel.primeiro);
        const auto mapa = descida_inputs::carregar_ferros_cidade();
        const bool bovino = e_bovino(especie_selecionada), suino = e_suino(especie_selecionada);

        // Cities in order of first appearance; a city's lots of no animals add no item.
        CidadesDados dados;
        std::vector<std::string> aparicao;
        long total = 0, machos = 0, femeas = 0;
        std::size_t com_gta = 0, itens = 0;
        for (Lido& l : ler_registros(sel.registros, mapa)) {
            // The city is registered before the empty-lot test, so a city whose lots hold no
            // animals still counts as present and can take part in the order.
            auto [it, nova] = dados.try_emplace(l.cidade);
            if (nova) aparicao.push_back(l.cidade);
            if (l.total <= 0) continue;
            total += l.total;
            machos += l.machos;
            femeas += l.femeas;
            ++itens;
            // A permit of "#" counts as none.
            if (!l.gta.empty() && l.gta != "#") ++com_gta;
            // The moves come last because they empty the texts of l, and the permit test above
            // still needs l.gta.
            it->second.push_back({std::move(l.curral), std::move(l.ferro), l.machos, l.femeas, l.total,
                                  std::move(l.gta), std::move(l.hora)});
        }
        // The zero test must come first: with no items both counts are 0 and the second test would
        // say "COM GTA". Two permits in three lots give "MISTO GTA".
        const char* status = com_gta == 0 ? "SEM GTA" : com_gta == itens ? "COM GTA" : "MISTO GTA";
        // Cattle use a fixed name, so a new run for the same folder replaces the earlier file.
        // Other species carry the total, the permit status and the date in theirs.
        const std::string nome = bovino ? "DESCIDA BOVINO.pdf"
                                        : nome_do_arquivo(especie_selecionada, total, status,
                                                          report_day::formatar_dia_curto(data_relatorio));

        const std::string dia = std::to_string(report_day::dia_da_semana(sel.primeiro));
        const descida_inputs::SavedCityOrder salvo = descida_inputs::load_saved_city_order(dia);
        // A note or colour from the caller wins over the one saved for that weekday; blank text
        // counts as not given.
        std::string obs = text::trim(observacoes).empty() ? salvo.observacao : observacoes;
        std::optional<std::string> cor = obs_color && !text::trim(*obs_color).empty() ? obs_color : salvo.cor;

        Ordem ordem{aparicao, false, custom_ferro_orders, custom_ferro_moved};
        // The callback takes precedence and is asked for any species; the saved order is applied
        // to cattle alone.
        if (reorder_callback) {
            ordem = perguntar(reorder_callback, aparicao, dados, dia, sel.primeiro, std::move(ordem));
        } else if (bovino && !salvo.cities.empty()) {
            ordem.cidades = salvo.cities;
            // Seen cities are appended so that those absent from the saved list still appear,
            // after it. Saved C, A with seen A, B gives C, A, A, B, which presentes cuts to A, B
            // when C has no records.
            ordem.cidades.insert(ordem.cidades.end(), aparicao.begin(), aparicao.end());
            ordem.manual = true;
        }
        ordem.cidades = presentes(ordem.cidades, dados);

        std::vector<DescidaBlock> blocos = create_descida_blocks(dados, ordem.cidades, especie_selecionada,
                                                                 mapa.cidade_display_map, ordem.ferros, ordem.movidos);
        // Without a chosen order, cattle boxes go by their representative hour and then brand, and
        // other species by city total, largest first. Stable sorting leaves ties in order of first
        // appearance as far as the blocks arrived that way.
        if (!ordem.manual) {
            if (bovino)
                std::stable_sort(blocos.begin(), blocos.end(), [](const DescidaBlock& a, const DescidaBlock& b) {
                    return std::tie(a.rep_hora_key, a.rep_ferro_key) < std::tie(b.rep_hora_key, b.rep_ferro_key);
                });
            else
                std::stable_sort(blocos.begin(), blocos.end(), [](const DescidaBlock& a, const DescidaBlock& b) {
                    return a.city_total > b.city_total;
                });
            // The rank has to follow the sorted position, so it is renumbered from 1 after the
            // sort.
            for (std::size_t i = 0; i < blocos.size(); ++i) blocos[i].city_rank = static_cast<int>(i) + 1;
        }
        // Pig orders carry no note, whether it was typed or saved.
        if (suino) obs.clear();
        // Added after sorting and ranking, so this block stays first and takes no city rank.
        if (auto carros = _build_carros_fechados_block(sel.registros, especie_selecionada))
            blocos.insert(blocos.begin(), std::move(*carros));
        const DescidaLayout layout = calculate_descida_layout(blocos, {A4_W, A4_H}, obs, cor);

        Cabecalho cab;
        if (suino) {
            cab.titulo = "RELATÓRIO DE DESCIDA - " + text::upper(especie_selecionada);
        } else {
            cab.titulo = titulo_do_cabecalho("__doc_descida__", "titulo_descida");
            // The built-in title names cattle; another species' order is not titled so.
            const bool titulo_padrao = cab.titulo == "RELATÓRIO DE DESCIDA - BOVINO";
            if (cab.titulo.empty() || (titulo_padrao && !bovino))
                cab.titulo = "RELATÓRIO DE DESCIDA - " + text::upper(especie_selecionada);
        }
        cab.data = report_day::formatar_dia(data_relatorio);
        cab.total = total;
        cab.machos = machos;
        cab.femeas = femeas;
        cab.mostrar_sexos = bovino;
        cab.logo = config::get_logo_settings();

        // The day folder is made only now: a cancelled run leaves none behind.
        return DocumentResult::success(desenhar(layout, cab, criar_pasta(pasta) / nome));
    } catch (const Falha& f) {
        // A Falha is an expected stop, such as a cancelled dialog, and is returned without being
        // logged as an error.
        return DocumentResult::failure(f.mensagem);
    } catch (const std::exception& e) {
        return falhou(e);
    }
}

// ---- the corral report ----

DocumentResult gerar_relatorio_currais(const std::string& especie_selecionada,
                                       const std::optional<TextTable>& dataframe,
                                       const std::optional<fs::path>& output_dir) {
    // Sums the lots by corral, city and brand, then builds one block per corral. Unlike the
    // slaughter order it asks nothing and reads no saved city order.
    try {
        const Selecao sel = selecionar(especie_selecionada, dataframe);
        const report_day::Instante data_relatorio = report_day::dia_seguinte(sel.primeiro);
        const fs::path pasta = pasta_do_dia(output_dir, sel.primeiro);
        const auto mapa = descida_inputs::carregar_ferros_cidade();

        struct Soma {
            long machos = 0, femeas = 0, total = 0;
        };
        // corral -> city key -> brand -> sums
        std::map<std::string, std::map<std::string, std::map<std::string, Soma>>> currais;
        long total = 0;
        for (const Lido& l : ler_registros(sel.registros, mapa)) {
            // Skipped before the map is touched, so a corral or city whose lots are all empty gets
            // no entry.
            if (l.total <= 0) continue;
            // Missing levels are created with zero sums, so repeated lots of one brand add up in a
            // single row. A blank corral is grouped under "-", which curral_antes places after the
            // numbered ones.
            Soma& s = currais[l.curral.empty() ? "-" : l.curral][l.cidade][l.ferro];
            s.machos += l.machos;
            s.femeas += l.femeas;
            s.total += l.total;
            total += l.total;
        }
        if (currais.empty()) return DocumentResult::failure(SEM_CURRAIS);

        // Falls back to the key itself when the city has no display name.
        auto exibicao = [&](const std::string& chave) {
            const auto d = mapa.cidade_display_map.find(chave);
            return d == mapa.cidade_display_map.end() ? chave : d->second;
        };
        std::vector<std::string> ordem_currais;
        for (const auto& [c, _] : currais) ordem_currais.push_back(c);
        // The map yields its keys in text order, with "10" before "2"; this sort puts them in
        // numeric order.
        std::stable_sort(ordem_currais.begin(), ordem_currais.end(), curral_antes);

        std::vector<DescidaBlock> blocos;
        for (const auto& c : ordem_currais) {
            DescidaBlock b;
            b.type = TipoBloco::Curral;
            b.curral = c;
            b.title = "CURRAL " + c;
            std::vector<std::pair<std::string, std::string>> cidades;  // (sort key, key)
            // Cities sort by the normalised form of the name shown, and the key breaks ties
            // between equal names.
            for (const auto& [chave, _] : currais[c])
                cidades.emplace_back(utils::normalize_city_name(exibicao(chave)), chave);
            std::stable_sort(cidades.begin(), cidades.end());
            for (const auto& [_, chave] : cidades) {
                CidadeCurral cc;
                cc.city = exibicao(chave);
                // Points at the map's own keys, which stay valid because the loops below look up
                // existing entries and insert nothing.
                std::vector<std::pair<ChaveOrdem, const std::string*>> ferros;
                for (const auto& [f, s] : currais[c][chave]) ferros.emplace_back(chave_ordem(f), &f);
                std::stable_sort(ferros.begin(), ferros.end(),
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
                for (const auto& [__, f] : ferros) {
                    const Soma& s = currais[c][chave][*f];
                    cc.rows.push_back({*f, s.machos, s.femeas, s.total});
                    cc.total += s.total;
                }
                b.curral_records.push_back(std::move(cc));
            }
            blocos.push_back(std::move(b));
        }
        const DescidaLayout layout = calculate_descida_layout(blocos, {A4_W, A4_H});

        Cabecalho cab;
        cab.titulo = titulo_do_cabecalho("__doc_currais__", "titulo_currais");
        // Falls back in two steps: the slaughter order's configured title with " - CURRAIS" added,
        // then a fixed title.
        if (cab.titulo.empty()) {
            const std::string descida = titulo_do_cabecalho("__doc_descida__", "titulo_descida");
            cab.titulo = descida.empty() ? "RELATÓRIO DE CURRAIS" : descida + " - CURRAIS";
        }
        cab.data = report_day::formatar_dia(data_relatorio);
        // Only the overall total is passed on: mostrar_sexos keeps its false default, so the
        // header prints no split by sex.
        cab.total = total;
        cab.logo = config::get_logo_settings();
        return DocumentResult::success(desenhar(layout, cab, criar_pasta(pasta) / "CURRAIS.pdf"));
    } catch (const Falha& f) {
        return DocumentResult::failure(f.mensagem);
    } catch (const std::exception& e) {
        return falhou(e);
    }
}

}  // namespace descida
