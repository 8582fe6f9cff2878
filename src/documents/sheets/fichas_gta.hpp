#pragma once
// The background-image fichas: one A4 page per GTA that prints the batch's
// corral, brand, counts, origin, farm, owner, date, hour, species and
// observation at fixed places over a picture of the paper form
// ("Ficha_Template.png"), one file "FICHAS_GTA_<SPECIES>_<stamp>.pdf" per
// species of the current company's records.
//
// Species are grouped by their key (trimmed, upper case, no accents), so
// "Bovino" and "BOVINO" make one file, named after the first spelling; records
// without a species beside others go to "FICHAS_GTA_GERAL_<stamp>.pdf". A
// species whose file cannot be written does not stop the others: the result
// then holds the written files and the error.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/text/text_table.hpp"
#include "documents/document_result.hpp"

namespace pdf_canvas {
class Canvas;
}

namespace fichas_gta {

namespace fs = std::filesystem;

// The printed values of one page, by field name ("CURRAL", "FERRO", "G.T.A.",
// "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)", "NOME DA FAZENDA",
// "PROP. (ORIGEM)", "DATA", "HORA", "ESPECIE_ANIMAL", "OBSERVAÇÕES").
using Ficha = std::map<std::string, std::string, std::less<>>;

// Where a field prints: points from the page's bottom-left corner, the start
// of the text's baseline (for the observation, the top-left corner of the
// wrapped text).
struct Coordenada {
    std::string chave;  // "curral"
    std::string campo;  // "CURRAL"
    double x_pt = 0, y_pt = 0;
};
// The fixed positions of the form, in printing order; the observation last.
const std::vector<Coordenada>& get_coordinates_map();

inline constexpr const char* SEM_DADOS = "Não há dados no banco para gerar as fichas.";
inline constexpr const char* SEM_COLUNA_GTA = "Coluna de GTA não encontrada.";
inline constexpr const char* SEM_REGISTROS_GTA = "Não há registros com GTA para gerar.";

// Draws page `pagina` (1-based) of a document of `fichas`: the background
// stretched over the page (or, when it cannot be drawn, the red warning
// "AVISO: IMAGEM DE FUNDO '<path>' NÃO ENCONTRADA."), "FICHA p/n" and the
// fields of that ficha upper-cased. The picture is read once per document.
class FichaPageTemplate {
public:
    FichaPageTemplate(fs::path image_path, std::vector<Coordenada> coordinates);
    void operator()(pdf_canvas::Canvas& canvas, int pagina, const std::vector<Ficha>& fichas) const;

private:
    fs::path image_path_;
    std::optional<fs::path> drawable_;  // the prepared copy, when the picture reads
    std::vector<Coordenada> coordinates_;
};

// One PDF with one page per ficha at `path` (or, when that name is taken, the
// first free "<stem>_2.pdf", "<stem>_3.pdf", ...; nothing is replaced).
// Answers the path written, or the error. `background` defaults to the shipped
// "Ficha_Template.png".
DocumentResult _gerar_arquivo_consolidado(const std::vector<Ficha>& fichas, const fs::path& path,
                                          const std::optional<fs::path>& background = std::nullopt);

// The fichas of a record table (display column names), one per GTA text in
// order of first appearance; `observacoes` is the text printed where no record
// of a GTA has one. Records without GTA text are left out; `coluna_gta` names
// the GTA column. `mapa_ferros` is brand (printed form) -> city.
std::vector<Ficha> montar_fichas(const TextTable& registros, const std::string& coluna_gta, const std::string& especie,
                                 const std::string& observacoes, const std::map<std::string, std::string>& mapa_ferros);

// The same from a table handed in (the records of the current company in
// display names): the files written into `output_dir`, else into the reports
// folder's day folder of the first record with GTA. Never throws.
DocumentResult gerar_fichas_de_tabela(const TextTable& registros, const std::string& observacoes = "",
                                      const std::optional<fs::path>& output_dir = std::nullopt,
                                      const std::optional<fs::path>& background = std::nullopt);

// The fichas of the current company's records. Never throws.
DocumentResult gerar_fichas_curral(const std::string& observacoes = "",
                                   const std::optional<fs::path>& output_dir = std::nullopt);

// The file-name part of a species: trimmed, upper case, every character other
// than a letter, a digit, "_" or "-" as "_"; "GERAL" for no species.
std::string parte_do_nome(const std::string& especie);

}  // namespace fichas_gta
