#pragma once
// The daily corral control sheet of the state inspection service (ADAB): every
// batch of one species and day that entered the corrals, in A4 landscape, at
// most twelve records to a page, the records of one GTA together and a repeated
// GTA, owner and origin shown by a ditto mark, then the box of non-conformities
// and the two signatures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "documents/document_result.hpp"

namespace controle_diario {

namespace fs = std::filesystem;

inline constexpr const char* DITTO = "\"";

// Page geometry, millimetres from the page's top-left corner.
inline constexpr double PAGINA_LARGURA = 297.0, PAGINA_ALTURA = 210.0;
inline constexpr double MOLDURA = 4.4;  // the frame's distance from each edge
inline constexpr double TABELA_X0 = 4.7, TABELA_TOPO = 44.5, TABELA_LARGURA = 287.6;
inline constexpr double COLUNAS_PCT[9] = {7, 7, 10, 8, 8, 8, 24, 18, 10};
inline constexpr int MAX_LINHAS_POR_PAGINA = 12;
inline constexpr double ALT_CABECALHO = 4.9, ALT_ROW_NORMAL = 5.75, ALT_ROW_DOBRADA = 9.5;

// Writes the sheet of the records into "<prefix>_%Y%m%d_%H%M%S.pdf" ("_2",
// "_3", ... when the name is taken; "TAVERNIL_<species>" without a prefix) in
// `output_dir`, else in the records' day folder. Never throws.
DocumentResult gerar_tavernil_pdf(const Records& rows, const std::optional<fs::path>& output_dir = std::nullopt,
                                  const std::string& filename_prefix = "");

// ---- the rules, for tests ----

// A count as printed: the whole part of the number ("5.0" -> "5", "7,9" -> "7"),
// "" stays "", any text that is no finite number unchanged.
std::string _format_num(std::string_view valor);
// "BOVINO", "SUINO", "CAPRINO", "OVINO", else the name upper-cased with
// Í Ó Ã Õ Ê É Á unaccented; "BOVINO" for an empty name.
std::string _normalize_species(std::string_view especie);
// The first record's readable "DATA" as "%d/%m/%Y"; "" when none reads.
std::string _resolve_date_text(const Records& rows);
// The records with a GTA first, each GTA's records together at the place of the
// GTA's last record; records without GTA last, in their order.
Records _agrupar_por_gta(const Records& rows);
// A file name's first part: runs of characters other than letters, digits,
// "_", "-", "." and blank become "_", blanks single, trimmed; "arquivo" when empty.
std::string _limpar_nome(std::string_view nome);

// One printed record: the nine cell texts.
struct LinhaTavernil {
    std::string hora, curral, ferro, machos, femeas, total, proprietario, procedencia, gta;
    bool tem_gta = false;
    // The record's own GTA, owner and origin, printed instead of ditto marks on a page's first row.
    std::string gta_proprio, proprietario_proprio, procedencia_proprio;
};
// The ordered records with the ditto rule applied (before pages are cut).
std::vector<LinhaTavernil> _prepare_rows_with_gta_rules(const Records& ordered);

// The records of each page, in page order.
std::vector<std::vector<LinhaTavernil>> _paginas(const std::vector<LinhaTavernil>& linhas);

}  // namespace controle_diario
