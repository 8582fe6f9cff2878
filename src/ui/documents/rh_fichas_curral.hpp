#pragma once
// Corral-sheet observations by brand, corral and sex: the key rules, the record
// rows they are found in, the brand index and the tab "FICHAS DE CURRAL" of the
// observations dialog.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

class QWidget;

namespace ui {

class MainWindow;

namespace fichas {

using Linha = std::map<std::string, std::string>;

// 745.0 -> "745", 08 -> "8"; brands with letters keep their form.
std::string normalizar_ferro(std::string_view ferro);
// "MACHO", "FEMEA" or "" by the first letter.
std::string normalizar_sexo(std::string_view sexo);
std::string normalizar_curral(std::string_view curral);

struct Chave {
    std::string ferro, curral, sexo;
};
// The most specific key form of the three parts (normalised here).
std::string obs_key(std::string_view ferro, std::string_view curral, std::string_view sexo);
Chave ler_chave(std::string_view key);
// "Ferro 745 - Curral 4 (Machos)".
std::string texto_da_chave(const Chave& c);
// What "ADICIONAR" names in the search text.
Chave interpretar_busca(std::string_view texto);

// The observation text for a key: the key's own, else brand||corral, else the brand.
std::string texto_atual(const Json& mapa, const Chave& c);
// Stores the text under the key; other forms of the same brand stay.
void salvar_observacao(Json& mapa, const Chave& c, const std::string& texto);
// "Nenhum ferro cadastrado ..." or "n ferro(s) cadastrado(s) | m com observação preenchida".
std::string texto_status(const Json& mapa);
// The keys ordered by brand length, brand, corral and sex.
std::vector<std::string> chaves_ordenadas(const Json& mapa);

// Record rows of every species file in arrival order, read once and never
// copied: a row is (file, row) until someone asks for it as a Linha.
struct Planilha {
    struct Fonte {
        std::shared_ptr<const TextTable> tabela;
        std::string especie;  // the species the file was read under
        std::string arquivo;  // its base name
    };
    std::vector<Fonte> fontes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ordem;  // (file, row), sorted
    std::vector<std::string> colunas;                            // every column of every file
    std::vector<std::string> nomes_fonte;                        // "_SOURCE_FILE" texts of the rows
    std::string erro;
    // A cell of the i-th row in order, with the fills of the row rules.
    std::string get(std::size_t i, std::string_view coluna) const;
    Linha linha(std::size_t i) const;
};
Planilha ler_planilha();

struct Indice {
    std::map<std::string, std::set<std::pair<std::string, std::string>>> combos;  // ferros_to_combos
    // ferros_combos_rows: positions in `planilha->ordem`.
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::size_t>> linhas;
    std::shared_ptr<const Planilha> planilha;
    std::vector<Linha> linhas_de(const std::string& ferro, const std::string& curral, const std::string& sexo) const;
};
Indice construir_indice(std::shared_ptr<const Planilha> planilha, const std::string& especie);
Indice construir_indice(const std::vector<Linha>& rows, const std::string& especie);

struct Opcao {
    std::string texto, ferro, curral;
};
inline constexpr std::size_t MAX_OPCOES = 30;
std::vector<Opcao> filtrar(const Indice& indice, std::string_view texto);

// Record rows of every species file in arrival order, display column names.
struct LinhasPlanilha {
    std::vector<Linha> rows;
    std::string erro;  // "" when rows were found
};
LinhasPlanilha linhas_planilha();

}  // namespace fichas

fichas::LinhasPlanilha _get_all_rows_for_curral_planilha(MainWindow& w);

// Builds the tab's content into `aba`.
void construir_aba_fichas_curral(MainWindow& w, QWidget* aba);
// The observation window for (brand, corral, sex); `depois` runs after a save.
void abrir_janela_obs_ficha(MainWindow& w, QWidget* parent, const fichas::Indice& indice, fichas::Chave c,
                            std::function<void()> depois);

}  // namespace ui
