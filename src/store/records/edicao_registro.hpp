#pragma once
// How a stored record is read back into the entry form for editing: the value
// cleaning of stored texts, the two numbers of a mixed corral ("M:3 F:7"), the
// counts, and which corral entries of the form the record's corral goes to.
// Pure text rules; the window (ui_ops_edit) applies them to its widgets.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/op_result.hpp"
#include "core/record.hpp"
#include "core/text/json_utils.hpp"

namespace edicao_registro {

// A stored value as the form shows it: every ".0" removed ("12.0" -> "12") and
// "nan" in any letter case read as empty.
std::string limpar_valor(std::string_view valor);

// The numbers of a mixed corral: "M:" and "F:" (upper case only), each followed
// by optional blanks and digits. Either may be absent.
struct PartesCurral {
    std::optional<std::string> machos;
    std::optional<std::string> femeas;
    bool misto() const { return machos.has_value() || femeas.has_value(); }
};
PartesCurral partes_curral(std::string_view curral);

// A stored count: every ".0" removed and trimmed; digits only give their number,
// anything else (empty, "abc", "-3", too large) counts 0.
long long contagem(std::string_view valor);

// A corral number as corral searches compare it: leading zeros removed, an
// empty text or zeros only read "0".
std::string sem_zeros_a_esquerda(std::string_view numero);

// The corral entries of the form for a record under edit. A mixed corral fills
// the male and female corral entries (an absent side leaves its entry empty) and
// never the default corral; a plain corral goes to the default corral entry
// alone, so saving the edit writes the same corral back (two sex entries would
// turn "12" into "M:12 F:12").
struct CurraisDoFormulario {
    std::string curral;
    std::string curral_machos;
    std::string curral_femeas;
};
CurraisDoFormulario currais_para_edicao(std::string_view curral_armazenado);

// Which side of a stored mixed corral a corral search names: 'M' or 'F' when
// exactly one side's number equals the search (leading zeros ignored, the search
// compared as typed otherwise, so "M:5" names nothing), else 0. A side the
// corral does not have never matches, and a plain corral gives 0.
char lado_buscado(std::string_view curral_armazenado, std::string_view termo_curral);

// Form key to record column, in the order the form is filled on editing.
const std::vector<std::pair<std::string, std::string>>& CAMPOS_EDICAO();

// The record loaded into the form: its id, the file and row it was read from,
// and every cell as read.
struct RegistroAberto {
    std::string id;
    std::filesystem::path arquivo;
    std::size_t linha = 0;
    Record lido;
};

// Answer of `atualizar_se_inalterado` when the row no longer holds the record
// that was opened (another writer removed or changed rows in between).
inline constexpr std::string_view REGISTRO_ALTERADO = "O registro foi alterado ou removido depois de ser aberto.";

// Saves an edit of an opened record: under one hold of the store lock the row
// is read again and must still hold every cell that was read (a column added
// since does not count); only then is it updated (`atualizar_lote`). A row
// index past the end, or a file gone, is left to the store to answer.
OpResult atualizar_se_inalterado(const RegistroAberto& aberto, const Json& registro);

}  // namespace edicao_registro
