#pragma once
// Splitting a lot in two: the amounts typed into the split window checked
// against what the lot holds, the corral each part keeps, the automatic split
// of a mixed male/female corral by the corral search, and writing both records.
//
// A split keeps the separated animals on the clicked record (updated in place:
// "MACHOS", "FÊMEAS", "TOTAL" and "CURRAL") and appends the rest of the lot as a
// new record, a copy of every column of the clicked row. Counts of 0 are written
// as empty texts and "TOTAL" as the sum of both counts.
//
// `gravar` writes a split under one hold of the store lock: the clicked row is
// read again and must still hold what the window showed; the new record is
// appended, then the clicked one updated; when that update fails the file the
// new record went to is put back as it was, still under the hold, so no other
// writer has touched it in between and the animals are never counted twice.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace desmembramento {

using Linha = TextTable::NamedCells;  // one stored row, column to text, in file order

// The row at a position of a table, every column in order.
Linha linha_da_tabela(const TextTable& tabela, std::size_t linha);

// The males and females a record holds ("MACHOS" and "FÊMEAS" read as counts).
struct Contagens {
    long long machos = 0;
    long long femeas = 0;
    long long total() const { return machos + femeas; }
};
Contagens disponivel(const Linha& linha);

inline constexpr std::string_view SEM_ANIMAIS = "Este registro não possui animais para desmembrar.";
inline constexpr std::string_view VALORES_INVALIDOS = "Valores inválidos.";
inline constexpr std::string_view INFORME_QUANTIDADE = "Informe a quantidade para separar.";
// Answer of `gravar` when the clicked row no longer holds the record that was read.
inline constexpr std::string_view REGISTRO_ALTERADO =
    "O registro foi alterado ou removido depois de ser aberto.";

// The amounts typed into the split window, checked. A text of digits only is its
// number, anything else 0.
struct Validacao {
    enum class Caixa { nenhuma, erro, aviso };
    std::optional<Contagens> separar;  // set when the split may go on
    Caixa caixa = Caixa::nenhuma;      // otherwise the box to show ("Erro" or "Aviso")
    std::string mensagem;
};
Validacao validar(std::string_view machos_digitados, std::string_view femeas_digitados, const Contagens& disponivel);

// The corral of a part of the lot given the row's corral text and the counts it
// keeps: with both sexes the male corral (equal numbers) or "M:<m> F:<f>"; with
// one sex that sex's corral, else the corral text; with none, empty.
std::string curral_da_parte(std::string_view curral_armazenado, const Contagens& parte);

// The two writes of a split.
struct Plano {
    Json novo = Json::object();         // the new record (every column of the row)
    bool salvar_novo = false;           // only when it holds animals
    Json atualizacao = Json::object();  // the clicked record's new "MACHOS", "FÊMEAS", "TOTAL", "CURRAL"
};

// The split of the window: `separar` stays on the clicked record, the rest of
// the lot becomes the new record.
Plano planejar(const Linha& linha, const Contagens& separar);

// The automatic split by a corral search naming one side of a mixed corral: that
// side stays on the clicked record with its corral ("M:3"), the other side
// becomes the new record. Nothing when the search names neither or both sides
// (the record is then simply opened for editing).
std::optional<Plano> planejar_automatico(const Linha& linha, std::string_view termo_curral);

struct Gravacao {
    enum class Etapa { concluida, novo_registro, atualizacao };
    Etapa etapa = Etapa::concluida;  // where it stopped
    std::string mensagem;            // the store's message when it failed
    bool ok() const { return etapa == Etapa::concluida; }
};

// Writes a plan for the clicked record `id` (row `linha` of `arquivo`), whose
// row was read as `lido`. Failing at the new record writes nothing; failing at
// the update leaves both files as they were.
Gravacao gravar(const Plano& plano, const std::string& id, const std::filesystem::path& arquivo, std::size_t linha,
                const Linha& lido);

}  // namespace desmembramento
