#pragma once
// The record a typed lot becomes, and the row it shows in the record grid.
//
// The entry form hands over the text of each of its fields by form key ("gta",
// "fazenda", "especie", ..., "curral"); `registro_do_formulario` turns them into
// the record the save worker writes, with its keys in the order the store uses
// for the header of a new species file:
//
//   MARCA, FERRO, HORA, CURRAL_MACHOS, CURRAL_FEMEAS, CURRAL, OBSERVACOES,
//   G.T.A., NOME DA FAZENDA, PROP. (ORIGEM), RESP. RECEBIMENTO, PROP. (DESTINO),
//   MUNICÍPIO (ORIGEM), ESPÉCIE, MACHOS, FÊMEAS, OBSERVAÇÕES, TOTAL, DATA
//
// The row shown before the worker wrote the record carries the record's own
// texts: its corral as saved and its counts as typed (empty for 0), which is what
// the grid matches against the stored rows to find the record later.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"

namespace form_record {

// The species whose lots carry no animals: its counts are kept as typed.
inline constexpr std::string_view ESPECIE_OBSERVACOES = "Observações";

inline constexpr std::string_view AVISO_SEM_FERRO_NEM_CURRAL = "Preencha pelo menos o Ferro ou o Curral.";

// Form key to the field's text (entries untrimmed, the observation trimmed), in
// the form's order. Keys the form lacks read as empty text.
using CamposFormulario = std::vector<std::pair<std::string, std::string>>;

struct RegistroFormulario {
    // No brand and no corral of any kind: nothing may be saved.
    bool falta_ferro_e_curral = false;
    Json registro = Json::object();
};

// The record of a typed lot. `especie` is the clean name of the species chosen
// in the form, `data` the date entry's text (untrimmed). The record's
// "OBSERVAÇÕES" and "OBSERVACOES" hold `observacao`.
RegistroFormulario registro_do_formulario(const CamposFormulario& campos, std::string_view especie,
                                          std::string_view data, std::string_view observacao);

// "M:" male " F:" female of the two corrals trimmed; one of them alone; or "".
std::string curral_misto(std::string_view curral_machos, std::string_view curral_femeas);

// A typed head count: its value when the trimmed text is decimal digits only,
// else 0 ("abc", "-3", "5a" and "" all count 0).
long long contagem_digitada(std::string_view texto);

// The eleven texts of the record's temporary grid row, in the grid's column
// order: HORA, the corral (CURRAL, else the two corrals composed as the save
// does), FERRO, MARCA, MACHOS, FÊMEAS, TOTAL (each empty for "0"),
// MUNICÍPIO (ORIGEM), PROP. (DESTINO), PROP. (ORIGEM) and G.T.A. (empty for "0").
std::vector<std::string> textos_da_linha(const Json& registro);

// The colour word of COLOR_MAP (in its order) that the upper-cased mark holds,
// as the grid's row tag; nothing when it holds none.
std::optional<std::string> tag_de_cor(std::string_view marca);

}  // namespace form_record
