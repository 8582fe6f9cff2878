#pragma once
// The save path: the entry form becomes a record, shown at once in the grid and
// written by the one background save worker, in the order saved.
//
// Enter (or the "SALVAR (Enter)" button) runs salvar_dados: the record is built
// and checked on the UI thread, shown as a temporary grid row within 20 ms, the
// form is cleared for the next lot, and the record is queued for the worker.
// The worker writes new records by appending them to their species file and
// edits by updating the row of their id; it reports back on the UI thread.
//
// A new record whose write keeps failing is never dropped: it waits in the
// pending list on disk ("salvamentos_pendentes.json", see pending_saves.hpp),
// its row is shown as unsaved (tag "nao_salvo"), and it is written before any
// later record of its file once the file can be written again (at the next
// save, every 15 s, and at the next start).
//
// Other features hook in here:
//  - an edit loaded into the form sets item_id_em_edicao (and _editing_temp_iid
//    when it came from a temporary row); the next salvar_dados then queues an
//    update of that id instead of a new record;
//  - a split or batch update that writes through the worker queues its own
//    update with _enqueue_save_task(w, id, data, "edicao");
//  - a write of their own that changed record files asks for
//    _agendar_reload_treeview(w, "edicao") or reloads the grid itself.

#include <QKeyEvent>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text/json_utils.hpp"
#include "store/records/edicao_registro.hpp"
#include "ui/form/ui_ops_gta.hpp"

class QWidget;

namespace ui {

class MainWindow;

// ---- Enter and the button ----
// Enter in the form's entries (the event may be absent): the batch update in
// multi-selection mode, else a new record; the key goes no further.
void salvar_handler(MainWindow& w, QKeyEvent* event = nullptr);
// The "SALVAR (Enter)" button: the same choice.
void salvar_handler_btn(MainWindow& w);
// Builds, checks, shows and queues the form's record.
void salvar_dados(MainWindow& w);
// False, after a warning naming the field (which takes the focus), when a count
// of the form is not a whole number or its date is not a real one; the form
// keeps what was typed. `especie` is the clean species of the form.
bool _campos_legiveis(MainWindow& w, const std::string& especie);

// ---- the worker ----
// Starts the save worker thread once; later calls do nothing. Records left
// pending by an earlier run are written first.
void _ensure_save_worker(MainWindow& w);
// Queues (id, copy of the record, mode) for the worker. `linha` names the
// temporary grid row that shows a new record, so a record left unsaved can be
// marked there. `aberto`: the edited record as it was read when opened; the
// update is then written only while its row still holds it.
void _enqueue_save_task(MainWindow& w, const std::optional<std::string>& record_id, const Json& registro,
                        const std::string& modo, const std::string& linha = {},
                        const std::optional<edicao_registro::RegistroAberto>& aberto = std::nullopt);
// The worker's body: runs the jobs of _save_queue one at a time, in order,
// marking each done, until the queue is closed and empty.
void _save_worker_loop(MainWindow& w);
// Asks the worker to try the pending records again now.
void _reenviar_salvamentos_pendentes(MainWindow& w);

// ---- the grid ----
// Shows the record at once: replaces the edited row in place, else queues a new
// temporary row. Answers the temporary row's id ("" when none was queued).
std::string _optimistic_insert_tree_row(MainWindow& w, const Json& registro,
                                        const std::optional<std::string>& edited_iid);
// Queues a row for the next flush (20 ms) and answers its temporary id.
std::string _enqueue_tree_insert(MainWindow& w, const std::vector<std::string>& valores,
                                 const std::vector<std::string>& tags);
// Inserts up to 30 queued rows; re-arms itself while rows are left.
void _flush_pending_tree_inserts(MainWindow& w);
// Restarts the post-save reload timer: atualizar_treeview_apos_salvar(mode)
// after `delay_ms`.
void _agendar_reload_treeview(MainWindow& w, const std::string& modo, int delay_ms = 4000);
// "novo": in city mode a rebuild 250 ms later, else nothing; otherwise the
// grid is reloaded with its filters.
void atualizar_treeview_apos_salvar(MainWindow& w, const std::string& modo);

// ---- the form ----
void _limpar_campos_pos_salvar(MainWindow& w);
void _focus_ferro_rapido(MainWindow& w);
bool _filters_active(MainWindow& w);
void _focus_and_select(MainWindow& w, QWidget* widget);
// Adds the record's farm and owner names to the autocomplete lists.
void atualizar_listas_memoria(MainWindow& w, const Json& registro);
// An information box with that title and message (the duration is accepted and
// changes nothing).
void mostrar_aviso_temporario(MainWindow& w, const std::string& titulo, const std::string& mensagem,
                              int duracao = 500);
// The Escape key of the main window (the event may be absent).
void handle_esc_key(MainWindow& w, QKeyEvent* event = nullptr);
// Clears the form, the grid selection and the edit state.
void limpar_tudo(MainWindow& w, bool uncheck_all = false, bool clear_obs = false);

// ---- rows of records not written yet ----
struct LinhaNaoSalva {
    std::vector<std::string> valores;  // the eleven display texts
    std::string especie;               // the record's species
};
// A new temporary row id: "temp|<nanoseconds>|<sequence>".
std::string _novo_iid_temporario(MainWindow& w);
// The record shown by that row waits in the pending list: the row shows as
// unsaved, now and after every grid reload.
void _marcar_linha_nao_salva(MainWindow& w, const std::string& iid, const LinhaNaoSalva& linha);
// The record of that row was written: the row shows as a normal row.
void _marcar_linha_gravada(MainWindow& w, const std::string& iid);
// The number of records in the pending list: while there are any they are tried
// again every 15 s.
void _atualizar_pendentes(MainWindow& w, std::size_t pendentes);
// Puts the unsaved rows missing from the grid back (after a reload).
void _mostrar_linhas_nao_salvas(MainWindow& w);

// Rows shown as not yet written: temporary row id to its texts.
struct SalvamentoUiState {
    std::map<std::string, LinhaNaoSalva> linhas_nao_salvas;
    // Rows of new lots queued for the worker and not written yet: their record
    // is in no file, so they name no stored row.
    std::set<std::string> linhas_a_gravar;
    std::size_t pendentes = 0;    // records in the pending list, as the worker last told
    bool aviso_mostrado = false;  // "Erro ao Salvar" told of the pending records
    bool grade_ligada = false;    // reloads of the grid bring the unsaved rows back
    TimerId reenvio_after_id = 0;
};

inline constexpr const char* TAG_NAO_SALVO = "nao_salvo";

}  // namespace ui
