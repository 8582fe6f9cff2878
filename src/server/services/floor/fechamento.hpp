#pragma once
// What ends something on the scale floor: the day close, the lot close and the
// "finished" signal of the scale apps.
//
//     fechar_dia    {"password": "1234"}
//       200 {"success": true, "message": "Dia fechado com sucesso"}
//       200 {"success": false, "message": "Senha obrigatória para fechar o relatório do dia."}
//           ... "Senha incorreta.", or kPasswordUnchecked when the hosted server
//           could not say; nothing changes then
//       500 {"success": false, "message": text} (the entry file could not be archived)
//     close_lote    {"species": "Suíno", "ferro": "640"}
//       200 "Lote fechado"; 400 "Ferro não informado", "Empresa não identificada";
//       404 "Arquivo não encontrado", "Nenhum registro encontrado para este ferro hoje"
//     finalizado    set {"species", "ferro", "active"}; get -> {"active", "ferro", "ts"}
//
// The day close copies both scale files into "backup" beside the entry file
// ("BALANCA_APP_SESSION_<%Y%m%d_%H%M%S>.csv", "BALANCA_ENTRADA_<...>.csv", with
// "_2", "_3" before ".csv" when a close of the same second made one already),
// each copy with the file's bytes and modification time, and cuts both files
// back to their header. The store lock is held from the first copy to the last
// emptying, so a scale row written meanwhile (any process) lands before the
// copies or after the emptying, never lost between them. Then both daily goals
// are removed, the company's finished signals reset and the copies handed to
// the automatic send. Without an entry file the goals stay.

#include <optional>
#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace server::floor::fechamento {

inline constexpr const char* kPasswordUnchecked =
    "Não foi possível verificar a senha de fechamento. Verifique a conexão e tente novamente.";

// Seconds the automatic send waits before the push of the record files.
inline constexpr double kAutoSendDelay = 0.8;

// The answers above for a request body of the company (empty: the desktop's own files).
Response fechar_dia(std::string_view body, const std::optional<std::string>& company_id);
Response close_lote(std::string_view body, const std::optional<std::string>& company_id);

// "Bovino" or "Suíno" exactly; anything else (blank, "suíno") is "Bovino".
std::string finalizado_species(std::string_view species);
// {"species", "ferro", "active" (default true; false clears)} -> {"success": true}.
Response set_finalizado(std::string_view body, const std::optional<std::string>& company_id);
// {"active", "ferro", "ts"}: "ts" the seconds since the epoch of the last
// change, null before any.
Response get_finalizado(std::string_view species, const std::optional<std::string>& company_id);

}  // namespace server::floor::fechamento
