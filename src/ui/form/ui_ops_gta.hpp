#pragma once
// The GTA context of the entry form. While a GTA number is typed the form looks
// up, in the background, what is known of it (the stored GTA first, else the
// first record of the species file with that number) and fills the farm, owner
// and municipality fields still empty; and it asks the history whether the same
// number was used on another day of the last 30, showing "GTA JÁ UTILIZADO"
// when it was. The save worker completes new records from the same context.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>

#include "core/text/json_utils.hpp"
#include "store/gta/db_gta.hpp"
#include "store/gta/gta_context.hpp"
#include "ui/kit/ui_timers.hpp"

class QDialog;

namespace ui {

class MainWindow;

// ---- autofill while typing ----
// Schedules a context look-up for the GTA now in the form, 120 ms after the
// last GTA event (key release, focus loss, Tab).
void _schedule_autofill_from_gta_ui(MainWindow& w);
// The look-up itself, on a background thread; the result goes to the UI thread.
void _bg_autofill_from_gta(MainWindow& w, std::uint64_t req_id, const std::string& gta, const std::string& especie);
// The context of a stored GTA, or nothing.
std::optional<gta_context::Contexto> _get_saved_gta_context(MainWindow& w, const std::string& gta);
// The context of the first row of a record file with that lookup key, or
// nothing. The file's index is kept per modification time.
std::optional<gta_context::Contexto> _get_gta_context_for_path(MainWindow& w, const std::string& caminho,
                                                               const std::string& chave);
// Fills the empty farm, owner and municipality fields from a context and
// switches the species when the context names another one.
void _apply_gta_context_to_form(MainWindow& w, const gta_context::Contexto& contexto);
// Drops every look-up and reuse check still pending (their timers and the
// results still on their way): the form was cleared or saved, and what they
// were asked about is no longer being typed.
void _invalidar_buscas_gta(MainWindow& w);
// Completes the empty context fields of a new record (save worker); the record
// changes in place and failures leave it as it was.
void _autofill_context_from_gta(MainWindow& w, Json& registro);

// ---- the reuse check ----
// The state of the reuse check, created on first use. UI thread only.
struct GtaConflitoState {
    std::set<std::pair<std::string, std::string>> _gta_conflito_confirmado;  // (reuse key, date) confirmed
    std::set<std::pair<std::string, std::string>> _gta_conflito_bloqueado;   // (reuse key, date) cancelled
    std::optional<std::string> _gta_verif_ultimo_gta;
    std::optional<std::string> _gta_verif_ultimo_dia;
    bool _gta_modal_aberto = false;
    std::uint64_t _gta_verif_req_id = 0;
    TimerId _gta_verif_after_id = 0;
    QPointer<QDialog> janela;  // the verification window while it is open
};
GtaConflitoState& _ensure_gta_conflito_state(MainWindow& w);

// Schedules a reuse check for the GTA and date now in the form, 300 ms after
// the last GTA event. A changed GTA or date forgets every confirmation.
void _schedule_gta_verificar_ui(MainWindow& w);
// The check itself, on a background thread.
void _bg_gta_verificar(MainWindow& w, std::uint64_t req_id, const std::string& gta, const std::string& data);
// Opens the verification window for (reuse key, date) unless one is open.
void _abrir_modal_gta_verificacao(MainWindow& w, const std::string& chave, const std::string& data,
                                  const std::vector<db_gta::UsoGta>& usos);
// Fills species, farm, owners and municipality from an earlier use, replacing
// what was typed.
void _preencher_campos_da_gta(MainWindow& w, const db_gta::UsoGta& uso);

}  // namespace ui
