/*
 * Turns lot records into the ten printed columns of the traceability report and reads the
 * brand-to-city list. For the columns, processar_repeticao_gta settles the counts, has
 * preencher_contexto_gta complete the origins, copies the cells into rows and puts in the ditto
 * marks last, so a mark stands for an origin already completed. For the list, carregar_mapa_ferros
 * chooses the file by desktop or hosted mode and hands its text to ler_mapa_ferros, which picks
 * the JSON or the CSV reader. Those readers throw on bad content, and carregar_mapa_ferros turns
 * that into a warning and an empty map.
 */
#include "documents/traceability/rastreabilidade_dados.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <optional>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "documents/record_rules.hpp"
#include "store/database.hpp"
#include "store/gta/gta_context.hpp"
#include "store/registers/registro_ferros.hpp"

namespace rastreabilidade_dados {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging_config::get_logger("reports"); }

// Compares bytes directly: std::isdigit is undefined for the negative char values that UTF-8 text
// can hold.
bool digito(char c) { return c >= '0' && c <= '9'; }

// "H:MM" or "HH:MM" at the start of the text: its length, else 0.
std::size_t hora_no_inicio(std::string_view s) {
    std::size_t h = 0;
    while (h < s.size() && h < 2 && digito(s[h])) ++h;
    // The size test stands before the reads of s[h + 1] and s[h + 2]. "8:05:33" stops at h = 1 and
    // gives 4, "08:05" gives 5. Only the shape is checked, not the range, and what follows the
    // minutes is ignored.
    if (h == 0 || h + 3 > s.size() || s[h] != ':' || !digito(s[h + 1]) || !digito(s[h + 2])) return 0;
    return h + 3;
}

bool data_iso_no_inicio(std::string_view s) {
    // Eleven bytes, because the separator after the date must be there too: a bare "2025-03-05"
    // has ten and is refused.
    if (s.size() < 11) return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digito(s[i])) return false;
    return s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ');
}

// Numbers as a printed count: whole ones without a fraction.
std::string numero_texto(double v) {
    if (v == 0) return "0";
    return utils::formatar_para_impressao(database::cell_text(Json(v)));
}

// ---- the brand list ----

char separador_do_cabecalho(std::string_view texto) {
    // Only the first line decides, so separators inside later data rows carry no weight.
    const std::string_view linha = texto.substr(0, texto.find_first_of("\r\n"));
    char melhor = ',';
    std::size_t mais = 0;
    for (char sep : {',', ';', '\t', '|'}) {
        std::size_t n = 0;
        bool aspas = false;
        for (char c : linha) {
            // A doubled quote flips the flag twice and so leaves it as it was.
            if (c == '"') aspas = !aspas;
            else if (c == sep && !aspas) ++n;
        }
        // Strictly more is needed to replace the choice, so a tie keeps the separator tried
        // earlier, and a line without separators keeps the comma.
        if (n > mais) {
            mais = n;
            melhor = sep;
        }
    }
    return melhor;
}

// CSV text with another separator rewritten with commas, so the one CSV reader
// of the store reads it.
std::string para_virgulas(std::string_view texto, char sep) {
    std::string out;
    std::vector<std::string> campos(1);
    bool aspas = false;
    auto fim_da_linha = [&] {
        // A single empty field is a blank line and is dropped; a line holding just the separator
        // has two empty fields and is kept.
        if (!(campos.size() == 1 && campos[0].empty())) text_table::append_csv_line(out, campos);
        campos.assign(1, std::string());
    };
    for (std::size_t i = 0; i < texto.size(); ++i) {
        const char c = texto[i];
        if (aspas) {
            // Inside quotes a doubled quote is one literal quote; the extra step skips its second
            // half, which would otherwise close the field.
            if (c == '"' && i + 1 < texto.size() && texto[i + 1] == '"') {
                campos.back().push_back('"');
                ++i;
            } else if (c == '"') {
                aspas = false;
            } else {
                campos.back().push_back(c);
            }
        } else if (c == '"') {
            aspas = true;
        } else if (c == sep) {
            campos.emplace_back();
        } else if (c == '\n' || c == '\r') {
            // "\r\n" is taken as one line end; a lone "\r" also ends a line.
            if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
            fim_da_linha();
        } else {
            campos.back().push_back(c);
        }
    }
    // Writes a last line that has no line end. After a final line end the pending row is one empty
    // field, so nothing is added twice.
    fim_da_linha();
    return out;
}

MapaFerros mapa_do_registro_json(std::string_view conteudo) {
    const registro_ferros::LeituraRegistro r = registro_ferros::ler_registro_ferros(conteudo);
    if (!r.ok) throw std::runtime_error(r.erro);
    MapaFerros mapa;
    for (const auto& e : r.entradas) {
        const std::string cidade = text::upper(e.cidade.value_or(""));
        if (cidade.empty()) continue;
        bool usada = false;
        for (const std::string& ferro : e.ferros) {
            mapa.ferro_cidade[ferro] = cidade;  // a later entry wins
            usada = true;
        }
        // A city is listed only when its entry names at least one brand. It stays listed even if a
        // later entry moves that brand to another city.
        if (usada && std::find(mapa.cidades.begin(), mapa.cidades.end(), cidade) == mapa.cidades.end())
            mapa.cidades.push_back(cidade);
    }
    return mapa;
}

MapaFerros mapa_do_csv(std::string_view conteudo) {
    const char sep = separador_do_cabecalho(conteudo);
    const std::string virgulas = sep == ',' ? std::string(conteudo) : para_virgulas(conteudo, sep);
    text_table::ParseOptions opcoes;
    opcoes.parser = text_table::Parser::Tolerant;
    const text_table::ParseResult lido = text_table::parse(virgulas, opcoes);
    if (!lido.ok) throw std::runtime_error(lido.error);
    const TextTable& t = lido.table;
    std::optional<std::size_t> c_ferro, c_cidade;
    // The loop runs to the end, so of several matching columns the last one counts. A name that
    // fits both tests goes to the brand, which is tested first. Accents are removed before the
    // test, so "Município" matches "MUNIC".
    for (std::size_t c = 0; c < t.column_count(); ++c) {
        const std::string nome = text::upper(text::remove_accents(text::trim(t.columns()[c])));
        if (text::contains(nome, "FERRO") || text::contains(nome, "CODIGO") || text::contains(nome, "MARCA"))
            c_ferro = c;
        else if (text::contains(nome, "CIDADE") || text::contains(nome, "MUNIC") || text::contains(nome, "LOCAL"))
            c_cidade = c;
    }
    // Unless both columns were found by name, both are set by position: city first, brand second.
    if (t.column_count() >= 2 && (!c_ferro || !c_cidade)) {
        c_cidade = 0;
        c_ferro = 1;
    }
    MapaFerros mapa;
    if (!c_ferro || !c_cidade) return mapa;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        const std::string ferro = registro_ferros::texto_do_ferro(t.cell(r, *c_ferro));
        const std::string cidade = text::upper(text::trim(t.cell(r, *c_cidade)));
        // Both halves of the pair are needed; a row lacking either is skipped. For a repeated
        // brand the later row wins.
        if (ferro.empty() || cidade.empty()) continue;
        mapa.ferro_cidade[ferro] = cidade;
        if (std::find(mapa.cidades.begin(), mapa.cidades.end(), cidade) == mapa.cidades.end())
            mapa.cidades.push_back(cidade);
    }
    return mapa;
}

std::optional<fs::path> arquivo_da_lista() {
    if (!config::is_server_mode()) return config::globals().ARQUIVO_LISTA_FERROS;
    // Hosted: only the company's own register; no company, no map.
    if (!config::_resolve_company_id()) return std::nullopt;
    return config::get_company_ferros_path();
}

}  // namespace

MapaFerros ler_mapa_ferros(std::string_view conteudo) {
    std::string texto;
    // Bytes that do not decode as UTF-8 are read as Latin-1, where every byte is a character, so
    // this second reading has an answer for any file.
    if (auto utf8 = text_table::decode(conteudo, text_table::Encoding::Utf8)) texto = std::move(*utf8);
    else texto = text::latin1_to_utf8(conteudo);
    // Looking at 64 bytes is enough to pass leading blanks. The cut may fall inside a UTF-8
    // character, which does no harm because only the first byte is used.
    const std::string inicio = text::trim(std::string_view(texto).substr(0, 64));
    if (!inicio.empty() && inicio.front() == '[') return mapa_do_registro_json(texto);
    return mapa_do_csv(texto);
}

MapaFerros carregar_mapa_ferros() {
    try {
        const std::optional<fs::path> arquivo = arquivo_da_lista();
        std::error_code ec;
        // A missing list is an ordinary state and gives an empty map without a warning; the
        // error-code overload keeps the test from throwing.
        if (!arquivo || !fs::is_regular_file(*arquivo, ec)) return {};
        const std::optional<std::string> bytes = json_utils::read_text(*arquivo);
        if (!bytes) throw std::runtime_error("não foi possível ler " + arquivo->filename().string());
        return ler_mapa_ferros(*bytes);
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler lista de ferros: {}", e.what());
    }
    return {};
}

// ---- origin data of a GTA ----

void preencher_contexto_gta(TextTable& tabela) {
    const auto c_gta = tabela.column_index("G.T.A.");
    if (tabela.empty() || !c_gta) return;
    std::array<std::optional<std::size_t>, 4> campos;
    for (std::size_t i = 0; i < 4; ++i) campos[i] = tabela.column_index(CAMPOS_CONTEXTO[i]);
    // The second index follows CAMPOS_CONTEXTO: 0 farm, 1 origin owner, 2 municipality, 3
    // destination owner. A missing column reads as empty.
    auto valor = [&](std::size_t r, std::size_t i) {
        return campos[i] ? text::trim(tabela.cell(r, *campos[i])) : std::string();
    };
    // The first lot of each GTA that knows where it came from (farm, origin owner or municipality).
    std::map<std::string, std::size_t> referencia;
    // A full pass before any filling, since the lot that knows the origin may stand below the ones
    // that lack it. A lot with just a destination owner does not qualify, and emplace keeps the
    // first that does.
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        const std::string& gta = tabela.cell(r, *c_gta);
        if (record_rules::sem_gta(gta)) continue;
        if (valor(r, 0).empty() && valor(r, 1).empty() && valor(r, 2).empty()) continue;
        referencia.emplace(gta_context::chave_busca(gta), r);
    }
    if (referencia.empty()) return;
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        const std::string& gta = tabela.cell(r, *c_gta);
        if (record_rules::sem_gta(gta)) continue;
        const auto ref = referencia.find(gta_context::chave_busca(gta));
        // Only blank fields are filled, and from this one lot alone. If the reference has a farm
        // but no origin owner, the owner stays blank even when a third lot of the GTA has it.
        if (ref == referencia.end() || ref->second == r) continue;
        for (std::size_t i = 0; i < 4; ++i)
            if (campos[i] && valor(r, i).empty()) tabela.cell(r, *campos[i]) = tabela.cell(ref->second, *campos[i]);
    }
}

std::string hora_impressa(std::string_view hora) {
    std::string_view s = hora;
    // A trailing zone offset "+HH:MM" / "-HH:MM".
    if (s.size() >= 6) {
        const std::string_view z = s.substr(s.size() - 6);
        // The offset is cut off, not applied: "2025-03-05T08:05:00-03:00" becomes
        // "2025-03-05T08:05:00", whose text from index 11 gives "08:05".
        if ((z[0] == '+' || z[0] == '-') && digito(z[1]) && digito(z[2]) && z[3] == ':' && digito(z[4]) && digito(z[5]))
            s.remove_suffix(6);
    }
    if (data_iso_no_inicio(s)) {
        const std::string_view resto = s.substr(11);
        if (std::size_t n = hora_no_inicio(resto)) return std::string(resto.substr(0, n));
    }
    if (std::size_t n = hora_no_inicio(s)) return std::string(s.substr(0, n));
    // Returns the text as it came, with any offset that was cut from the working view.
    return std::string(hora);
}

std::vector<Linha> processar_repeticao_gta(TextTable& tabela) {
    std::vector<Linha> linhas;
    if (tabela.empty()) return linhas;
    const auto c_machos = tabela.column_index("MACHOS"), c_femeas = tabela.column_index("FÊMEAS");
    // Looked up before add_column, so a table that came without TOTAL hands total_animais an empty
    // stored total.
    const auto c_total_lido = tabela.column_index("TOTAL");
    const std::size_t c_total = tabela.add_column("TOTAL");
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        const double m = c_machos ? record_rules::ler_quantidade(tabela.cell(r, *c_machos)) : 0.0;
        const double f = c_femeas ? record_rules::ler_quantidade(tabela.cell(r, *c_femeas)) : 0.0;
        // A copy, because the same cell may be overwritten with the computed total below.
        const std::string guardado = c_total_lido ? tabela.cell(r, *c_total_lido) : std::string();
        if (c_machos) tabela.cell(r, *c_machos) = numero_texto(m);
        if (c_femeas) tabela.cell(r, *c_femeas) = numero_texto(f);
        tabela.cell(r, c_total) = numero_texto(record_rules::total_animais(m, f, guardado));
    }
    // Must run before the rows are copied out, or the printed rows would miss the completed
    // origins.
    preencher_contexto_gta(tabela);

    std::array<std::optional<std::size_t>, 10> colunas;
    for (std::size_t i = 0; i < 10; ++i) colunas[i] = tabela.column_index(COLUNAS[i]);
    linhas.reserve(tabela.row_count());
    for (std::size_t r = 0; r < tabela.row_count(); ++r) {
        Linha l;
        for (std::size_t i = 0; i < 10; ++i) l[i] = colunas[i] ? tabela.cell(r, *colunas[i]) : std::string();
        // Column 9 is the GTA, so the block comparison below works on the number as printed.
        for (std::size_t i : {1, 2, 3, 4, 5, 9}) l[i] = utils::formatar_para_impressao(l[i]);
        l[0] = hora_impressa(l[0]);
        linhas.push_back(std::move(l));
    }
    // Ditto marks: a block is one run of lots with the same GTA; lots without a
    // GTA open an empty block and always print their own origin.
    std::string bloco;
    // With GTAs 12, 12, none, 12 the second row gets marks, the third prints its own origin and
    // closes the block, and the fourth prints in full again. The number is kept in bloco because
    // the marks overwrite the GTA cell itself.
    for (std::size_t r = 0; r < linhas.size(); ++r) {
        const std::string& gta = linhas[r][COL_GTA];
        const bool tem_gta = !record_rules::sem_gta(gta);
        if (r > 0 && tem_gta && gta == bloco) {
            for (std::size_t i = PRIMEIRA_REPETIDA; i < 10; ++i) linhas[r][i] = std::string(ASPAS);
            continue;
        }
        bloco = tem_gta ? gta : std::string();
    }
    return linhas;
}

}  // namespace rastreabilidade_dados
