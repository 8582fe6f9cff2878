#pragma once
// The scale rows the floor's phones write: an insert that checks the lot's
// brand against the brands of the day (ferros_dia) and asks the user to confirm
// a brand the office did not register, and the correction of a stored row.
//
//     insert  {"FERRO": "640--5", "ESPÉCIE": "Bovino", "TOTAL": "12", ...}
//       200 {"success": true, "message": "Registro adicionado à Balança"}
//       409 {"success": false, "error": "ferro_nao_encontrado", "message": "Ferro 999 não
//            encontrado no backup de Bovino do dia. Adicionar mesmo assim?"}
//           the app asks, and sends the row again with "confirm_unknown_ferro": true;
//           the confirmed row's animals then join the day's extras of its species
//     update  {"index": 3, "data": {"FÊMEAS": "5"}}
//       200 "Registro atualizado", 400 "Dados inválidos",
//       404 "Registro não encontrado para atualização"
//
// Every key of an inserted row becomes a column of both scale files, its value
// stored as received (as text). A row of more than 64 keys, a key of more than
// 64 bytes or a value of more than 1,000 bytes is refused with 400 "Dados
// inválidos" and nothing is written. The extras grow only after the store wrote
// the row, so a failed write never raises the day's goal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::floor::balanca_rows {

inline constexpr std::size_t kMaxKeys = 64;
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxValueBytes = 1000;

// The answers above for a request body of the company (empty: the desktop's own files).
Response insert(std::string_view body, const std::optional<std::string>& company_id);
Response update(std::string_view body, const std::optional<std::string>& company_id);

// Animals of an inserted row, for the extras: "TOTAL", else "QUANTIDADE" (the
// first that reads as a number other than 0, "," read as "."), else "MACHOS"
// plus "FÊMEAS" (else "FEMEAS"), 0 when one of those does not read.
long long row_quantity(const Json& row);

}  // namespace server::floor::balanca_rows
