#pragma once
// What the corral sheets ("DOCUMENTO 04") print, worked out from the records:
// one sheet per corral and GTA, mixed corrals split by sex, animals summed, the
// arrival date and hour, brands, origin, farm, owner and receiver, and the
// observations and photos kept for the sheet's brand, corral and sex. Also the
// day folder that corral documents are written to when the caller names none.
//
// Records are in the display column names of the record views; every value is
// read as text (trimmed; "nan" and "none" read as empty).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"

namespace ficha_curral_data {

namespace fs = std::filesystem;

// One corral sheet: one corral and GTA.
struct FichaPageContext {
    std::string curral_numero;
    std::string especie_animal;
    std::string numero_lote;
    std::string ferros_cabecalho;  // three brands to a line
    std::string gta_numero;
    std::string qtd_machos, qtd_femeas, total_animais;  // empty when 0
    std::string procedencia_destino;
    std::string nome_fazenda;
    std::string nome_proprietario;
    std::string data_chegada, hora_chegada;
    // Written by hand on the printed sheet: always empty.
    std::string data_inspecao_1, hora_inspecao_1, data_inspecao_2, hora_inspecao_2;
    std::string assinatura_responsavel_recebimento;
    std::string observacao_conteudo;  // lines joined by "\n"
    std::string _sort_curral;
    std::string _sort_gta;
    std::vector<std::string> _imagens;  // photo paths of the sheet
};

// ---- value rules ----

// A record value as the sheets read it: absent, "nan", "none" give "".
std::string _valor(const Record& r, std::string_view col);
// The first name's value when the record has that column, else the alternate's.
std::string _valor_alt(const Record& r, std::string_view col, std::string_view alternate);
// Animal count of a text: "7,9" counts 7, "5 cab" counts 5, "" and "x" count 0.
long long _contar(std::string_view text);
// Counts added without overflowing: a typo of twenty digits stays a huge number.
long long _somar(long long a, long long b);
// GTA label: upper case; "", "0", "-" and "SEM GTA" mean no GTA.
std::string _clean_gta(std::string_view gta);
std::string _resolve_curral_from_row(const Record& r);
// "Bovino" -> "BOVINO", "sui" -> "SUINO", "Suíno" -> "SUÍNO".
std::string _nome_especie(std::string_view especie);
// "MACHO", "FEMEA" or "".
std::string _chave_sexo(std::string_view sexo);
// Arrival date "%d/%m/%Y" and hour "%H:%M" of a "DATA" / "HORA" text (unreadable texts unchanged).
std::string _formatar_data(std::string_view data);
std::string _formatar_hora(std::string_view hora);
// A day of a "DATA" text ("%d/%m/%Y" or "%Y-%m-%d" in its first word): (year, month, day).
std::optional<std::tuple<int, int, int>> _ler_dia(std::string_view data);

// ---- the sheets ----

Records _expand_row_by_curral(const Record& r);
std::string _resolve_group_key(const Record& r);
// Groups of the expanded records, in order of each group's first record.
std::vector<Records> _build_grouped_rows(const Records& rows);
FichaPageContext _build_page_context(const Records& group, const Json& observacoes_por_ferro);

// Observation text of one sheet (lines joined by "\n").
std::string _build_observacoes_por_ferro(const Records& group, const Json& observacoes_por_ferro);
// Photo paths of one sheet (each once; only files that exist now).
std::vector<std::string> _build_imagens_por_ferro(const Records& group, const Json& imagens_por_ferro);

struct CurralSortKey {
    int sem_curral = 1;  // 0 for a corral, 1 for none
    std::string texto;
    long long numero = 0;
    auto operator<=>(const CurralSortKey&) const = default;
};
CurralSortKey _curral_sort_key(std::string_view curral);

// The ordered sheets of a record list, each with its observations and photos.
// A map that is not a non-empty JSON object counts as none.
std::vector<FichaPageContext> build_fichas(const Records& rows, const Json& observacoes_por_ferro = Json(),
                                           const Json& imagens_por_ferro = Json());

// ---- where corral documents go ----

// The caller's folder (created, used as it is), else the saved-reports folder's
// sub-folder "%Y-%m-%d" of the first record whose "DATA" reads as a day, else
// of today (created). Throws std::filesystem::filesystem_error when a folder
// cannot be created.
fs::path _resolve_output_dir(const Records& rows, const std::optional<fs::path>& folder = std::nullopt);

// A caller's file-name prefix made safe: blanks to "_", only ASCII letters,
// digits, "_", "." and "-" kept, "._-" stripped at both ends.
std::string _limpar_prefixo(std::string_view prefix);

}  // namespace ficha_curral_data
