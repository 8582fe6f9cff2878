// The save path of the entry form on the UI thread: the record built and
// checked, its temporary grid row, the clearing of the form, Escape, the
// autocomplete lists and the notice box.

#include "ui/save/ui_ops_save.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store/records/entry_format.hpp"
#include "store/records/form_record.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/form/ui_ops_gta.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/chevron_combo_box.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Wait before the first batch of queued rows and between batches, so rows queued close together
// enter the grid in one go.
constexpr int kFlushMs = 20;
// Keeps each pass on the UI thread short: 70 queued rows go in as 30, 30 and 10.
constexpr int kLinhasPorFlush = 30;
// Time between two tries to send the saves that are still pending.
constexpr int kReenvioMs = 15000;

auto log() { return logging_config::get_logger("salvamento"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

QLineEdit* entrada(MainWindow& w, std::string_view chave) { return w.campos_entrada_lote.get_as<QLineEdit>(chave); }

void limpar(MainWindow& w, std::string_view chave) {
    if (auto* e = entrada(w, chave)) e->clear();
}

// A field without a "keep" box counts as one not to keep.
bool manter(MainWindow& w, const char* chave) {
    auto it = w.vars_manter_dados.find(chave);
    return it != w.vars_manter_dados.end() && it->second.get();
}

QString hoje() { return QDateTime::currentDateTime().toString("dd/MM/yyyy"); }
QString agora() { return QDateTime::currentDateTime().toString("HH:mm"); }

// Drops every tag of the row under edit (its highlight and colour).
void tirar_destaque_da_edicao(MainWindow& w) {
    // Needs item_id_em_edicao, so it must run before limpar_estado_de_edicao; both places that
    // clear the form keep that order.
    if (!w.item_id_em_edicao || !w.treeview_dados) return;
    auto* model = w.treeview_dados->grid_model();
    if (model->exists(*w.item_id_em_edicao)) model->set_tags(*w.item_id_em_edicao, {});
}

// These go together: salvar_dados treats a save as an edit as long as item_id_em_edicao is set, so
// an id left behind would turn the next new lot into an edit.
void limpar_estado_de_edicao(MainWindow& w) {
    if (auto* edicao = w.find_feature_state<EdicaoState>()) edicao->registro_aberto.reset();
    w.item_id_em_edicao.reset();
    w._editing_temp_iid.reset();
    w.evento_desmembramento.reset();
}

std::vector<std::string> tags_da_linha(const Json& registro) {
    auto cor = form_record::tag_de_cor(json_utils::get_text(registro, "MARCA"));
    return cor ? std::vector<std::string>{*cor} : std::vector<std::string>{};
}

// A style already set on the model is left alone, so this can be called before each use of the
// tag.
void configurar_tag_nao_salvo(RecordGridModel* model) {
    if (model->tag_style(TAG_NAO_SALVO)) return;
    QFont fonte("Roboto", 11);
    fonte.setItalic(true);
    model->configure_tag(TAG_NAO_SALVO, {QColor("#FEE2E2"), QColor("#991B1B"), fonte});
}

// Rows go to the top of the first page, else (city mode) to the end.
bool inserir_no_topo(MainWindow& w) { return w._tree_page_index == 0 && !w._table_city_mode; }

void ligar_grade(MainWindow& w) {
    auto& st = w.feature_state<SalvamentoUiState>();
    // Without a grid the flag stays down, so a later call can still connect. With it up, a second
    // connection, and a double insert after each reload, is avoided.
    if (st.grade_ligada || !w.treeview_dados) return;
    st.grade_ligada = true;
    // A reload replaces every row: the unsaved ones come back right after it.
    QObject::connect(w.treeview_dados->grid_model(), &QAbstractItemModel::modelReset, w.treeview_dados, [&w] {
        // Deferred to the event loop: inserting rows inside modelReset would change the model
        // while other receivers are still handling the reset.
        if (!w.feature_state<SalvamentoUiState>().linhas_nao_salvas.empty())
            w.timers.after(0, [&w] { _mostrar_linhas_nao_salvas(w); });
    });
}

// Keeps at most one retry timer. The timer re-arms itself as long as saves are pending, and the
// chain ends at the first run that finds none.
void armar_reenvio(MainWindow& w) {
    auto& st = w.feature_state<SalvamentoUiState>();
    if (st.reenvio_after_id && w.timers.pending(st.reenvio_after_id)) return;
    st.reenvio_after_id = w.timers.after(kReenvioMs, [&w] {
        auto& s = w.feature_state<SalvamentoUiState>();
        // Cleared first because this timer has fired. If the resend below arms a new one, the call
        // after it sees that one pending and adds no second.
        s.reenvio_after_id = 0;
        if (s.pendentes == 0) return;
        _reenviar_salvamentos_pendentes(w);
        armar_reenvio(w);
    });
}

// The form's fields by key: entries and the species box by their text.
form_record::CamposFormulario campos_do_formulario(MainWindow& w) {
    // Widgets of other kinds are left out, among them the multi-line observation box, which
    // observacao_do_formulario reads on its own.
    form_record::CamposFormulario campos;
    for (const auto& [chave, widget] : w.campos_entrada_lote) {
        if (!widget) continue;
        if (auto* le = qobject_cast<QLineEdit*>(widget.data())) campos.emplace_back(chave, le->text().toStdString());
        else if (auto* cb = qobject_cast<QComboBox*>(widget.data()))
            campos.emplace_back(chave, cb->currentText().toStdString());
    }
    return campos;
}

// Prefers the form's own box and falls back to the observation view. If neither exists, the
// exception is caught here and the save goes on with an empty observation.
std::string observacao_do_formulario(MainWindow& w) {
    try {
        auto* caixa = qobject_cast<QPlainTextEdit*>(w.campos_entrada_lote.get("observacoes"));
        if (!caixa) caixa = w.lbl_observacoes_view.data();
        if (!caixa) throw std::runtime_error("caixa de observações ausente");
        return text::trim(caixa->toPlainText().toStdString());
    } catch (const std::exception& e) {
        log()->warn("Erro ao ler observações: {}", e.what());
        return "";
    }
}

// The reuse check of a save: true when the verification window was opened and
// the save must stop. Any failure lets the save go on.
bool gta_reutilizada(MainWindow& w, const Json& registro) {
    try {
        const std::string chave = database::_normalize_gta_check_key(json_utils::get_text(registro, "G.T.A."));
        // Nothing left after normalising means there is no GTA to compare.
        if (chave.empty()) return false;
        const std::string dia = json_utils::get_text(registro, "DATA");
        // The answer is remembered per number and day, so the same GTA under another date is asked
        // about again.
        if (_ensure_gta_conflito_state(w)._gta_conflito_confirmado.count({chave, dia})) return false;
        const auto v = database::verificar_gta_usado_outro_dia(chave, dia);
        if (!v.usado()) return false;
        _abrir_modal_gta_verificacao(w, chave, dia, v.usos);
        return true;
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
        return false;
    }
}

// A municipality that names no city of the table nor of the company's own
// numbers is saved, as typed, only once the clerk says so: a half-typed name
// would reach the sheets and prefill the next lot of the GTA. An edit that keeps
// the record's own municipality does not ask. True when the save may go on.
bool municipio_aceito(MainWindow& w, const Json& registro) {
    const std::string cidade = text::trim(json_utils::get_text(registro, "MUNICÍPIO (ORIGEM)"));
    if (cidade.empty()) return true;
    auto& st = w.feature_state<FormularioState>();
    // Upper-cased, so "santos" and "Santos" share one confirmation and the clerk is not asked
    // twice for the same name.
    const std::string chave = text::upper(cidade);
    if (st.municipios_confirmados.count(chave)) return true;
    try {
        if (_numero_por_cidade_runtime(w, cidade)) return true;
        // The open record counts only if it is the row under edit; otherwise the municipality of
        // some other record could excuse this one.
        if (const auto* edicao = w.find_feature_state<EdicaoState>();
            w.item_id_em_edicao && edicao && edicao->registro_aberto &&
            edicao->registro_aberto->id == *w.item_id_em_edicao) {
            const auto& lido = edicao->registro_aberto->lido;
            if (auto it = lido.find("MUNICÍPIO (ORIGEM)");
                it != lido.end() && text::upper(text::trim(it->second)) == chave)
                return true;
        }
    } catch (const std::exception& e) {
        // A failed lookup falls through to the question, unlike the GTA check, where a failure
        // lets the save pass.
        logging_config::log_ignored(e);
    }
    QMessageBox caixa(QMessageBox::Warning, "Município não encontrado",
                      q("O município \"" + cidade +
                        "\" não está na tabela de municípios.\nConfira o nome ou salve como foi digitado."),
                      QMessageBox::NoButton, w.janela_principal);
    QAbstractButton* salvar = caixa.addButton("Salvar mesmo assim", QMessageBox::AcceptRole);
    QPushButton* cancelar = caixa.addButton("Cancelar", QMessageBox::RejectRole);
    caixa.setDefaultButton(cancelar);  // Enter in a hurry keeps the lot in the form
    // Escape and closing the box count as cancelling, so only a press of the other button saves.
    caixa.setEscapeButton(cancelar);
    caixa.exec();
    if (caixa.clickedButton() == salvar) {
        st.municipios_confirmados.insert(chave);
        return true;
    }
    if (QLineEdit* municipio = entrada(w, "municipio")) municipio->setFocus(Qt::OtherFocusReason);
    return false;
}

// The number box emptied, and its "Nº:" label back in its own colour.
void limpar_numero_municipio(MainWindow& w) {
    if (!w.entry_numero_cidade) return;
    w.entry_numero_cidade->clear();
    _sync_municipio_por_numero(w);
}

// A count is empty or a whole number once trimmed; a date is empty or a real
// one. The first field that is neither, with the warning naming it.
struct CampoInvalido {
    QWidget* campo = nullptr;
    std::string aviso;
};

std::optional<CampoInvalido> campo_invalido(MainWindow& w, const std::string& especie) {
    // Records of the observation species skip the two counts, but their date is still checked.
    if (especie != form_record::ESPECIE_OBSERVACOES) {
        for (const auto& [chave, nome] : {std::pair{"machos", "Qtd Machos"}, std::pair{"femeas", "Qtd Fêmeas"}}) {
            QLineEdit* e = entrada(w, chave);
            const std::string t = e ? text::trim(e->text().toStdString()) : std::string();
            // Empty, "12" and " 12 " pass; "1,5", "-3" and "12a" do not, since the trimmed text
            // must consist of digits alone.
            if (!t.empty() && !text::is_ascii_digits(t))
                return CampoInvalido{
                    e, std::string("O campo \"") + nome + "\" deve ser um número inteiro (digitado: \"" + t + "\")."};
        }
    }
    if (QLineEdit* d = w.entrada_data_principal) {
        const std::string t = text::trim(d->text().toStdString());
        if (!t.empty() && !entry_format::ler_data(t))
            return CampoInvalido{d, "A data \"" + t + "\" não é uma data válida. Use DD/MM/AAAA."};
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- Enter

void salvar_handler(MainWindow& w, QKeyEvent* event) {
    // With easy selection on, Enter updates the selected batch instead of saving the form as one
    // record.
    if (w.check_selecao_facil_var.get()) atualizar_lote_handler(w);
    else salvar_dados(w);
    // Accepting the key keeps it from travelling on to parent widgets; the button path passes no
    // event.
    if (event) event->accept();
}

// Reports one field at a time, the first that campo_invalido meets. The focus moves after the box
// is closed, so the clerk lands on the field to correct.
bool _campos_legiveis(MainWindow& w, const std::string& especie) {
    // Stored, an unreadable count would count 0 animals and a date no day.
    const auto invalido = campo_invalido(w, especie);
    if (!invalido) return true;
    QMessageBox::warning(w.janela_principal, "Aviso", q(invalido->aviso));
    if (invalido->campo) invalido->campo->setFocus(Qt::OtherFocusReason);
    return false;
}

void salvar_handler_btn(MainWindow& w) { salvar_handler(w, nullptr); }

// Checks first, then acts: each refusal returns before the grid, the lists or the typed fields are
// cleared, so the lot stays in the form. After the checks the row is shown, the form emptied and
// the record queued, without waiting for the write.
void salvar_dados(MainWindow& w) {
    // 1-2. The hour and the date formatted as on leaving their fields (Enter
    // saves without leaving them), every field read.
    if (auto* hora = entrada(w, "hora")) formatar_hora_inteligente(hora);
    if (w.entrada_data_principal) formatar_entrada_generico(w.entrada_data_principal, "DD/MM/AAAA", "/");
    const std::string observacao = observacao_do_formulario(w);
    const std::string especie = _clean_species(w, w.especie_selecionada_var.get());
    if (!_campos_legiveis(w, especie)) return;
    const std::string data = w.entrada_data_principal ? w.entrada_data_principal->text().toStdString() : "";
    auto feito = form_record::registro_do_formulario(campos_do_formulario(w), especie, data, observacao);

    // 3. A lot needs a brand or a corral.
    if (feito.falta_ferro_e_curral) {
        QMessageBox::warning(w.janela_principal, "Aviso", q(std::string(form_record::AVISO_SEM_FERRO_NEM_CURRAL)));
        return;
    }
    Json& registro = feito.registro;
    w.observacoes_descida = observacao;

    // A municipality the table does not know is confirmed first.
    if (!municipio_aceito(w, registro)) return;

    // 7. A GTA used on another day is confirmed first.
    if (gta_reutilizada(w, registro)) return;

    // 8. New record or edit.
    const std::optional<std::string> record_id = w.item_id_em_edicao;
    const std::string modo = record_id ? "edicao" : "novo";
    std::optional<edicao_registro::RegistroAberto> aberto;
    if (const auto* edicao = w.find_feature_state<EdicaoState>();
        record_id && edicao && edicao->registro_aberto && edicao->registro_aberto->id == *record_id)
        aberto = edicao->registro_aberto;
    // A new record belongs to the first page; the index is set before the row is queued because
    // the flush reads it to choose between top and end.
    if (!record_id) w._tree_page_index = 0;

    // 9. Shown, listed, counted, cleared, queued.
    std::string linha;
    try {
        // Stays empty when an existing row was rewritten or the display failed; the record is
        // queued for saving either way.
        linha = _optimistic_insert_tree_row(w, registro, record_id);
    } catch (const std::exception& e) {
        log()->warn("Erro no update otimista: {}", e.what());
    }
    atualizar_listas_memoria(w, registro);
    agendar_atualizacao_estatisticas(w, 300);
    // An edit made in easy selection keeps the selection and only refreshes its summary; any other
    // save drops the selection.
    if (w.check_selecao_facil_var.get() && record_id) {
        atualizar_resumo_selecao(w);
    } else if (!w.persistent_selection.empty()) {
        w.persistent_selection.clear();
        atualizar_resumo_selecao(w);
    }
    // Safe to empty the fields from here on, since registro already holds its own copy of their
    // text.
    _limpar_campos_pos_salvar(w);
    try {
        _focus_ferro_rapido(w);
    } catch (...) {
    }
    // What was looked up for this lot must not reach the next one.
    _invalidar_buscas_gta(w);
    // An edit keeps the record's own observation: the box shows the day's
    // general observation, which must not overwrite it.
    if (record_id) {
        // Both spellings are removed, so neither can carry the day's text into the edited record.
        registro.erase("OBSERVAÇÕES");
        registro.erase("OBSERVACOES");
    }
    // Comes last, with the id, the open record and the temporary row id kept from before the form
    // was cleared.
    _enqueue_save_task(w, record_id, registro, modo, linha, aberto);
}

// ---------------------------------------------------------------- the grid

std::string _novo_iid_temporario(MainWindow& w) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The counter separates two rows made at the same clock reading, as in "temp|123|1" and
    // "temp|123|2".
    return "temp|" + std::to_string(ns) + "|" + std::to_string(++w._temp_iid_seq);
}

// Shows the record before it is saved. An edited row is rewritten in place, under its own id or
// under its temporary one, and gives back an empty id; in the remaining cases a new row is queued
// and its temporary id returned.
std::string _optimistic_insert_tree_row(MainWindow& w, const Json& registro,
                                        const std::optional<std::string>& edited_iid) {
    try {
        std::vector<std::string> textos = form_record::textos_da_linha(registro);
        std::vector<std::string> tags = tags_da_linha(registro);
        RecordGridModel* model = w.treeview_dados ? w.treeview_dados->grid_model() : nullptr;
        if (edited_iid && model && model->exists(*edited_iid)) {
            model->set_values(*edited_iid, textos);
            model->set_tags(*edited_iid, tags);
            return "";
        }
        // The edited record may still be shown under the temporary id it got when it was entered;
        // that row is then rewritten instead of adding a second.
        if (edited_iid && model && w._editing_temp_iid && model->exists(*w._editing_temp_iid)) {
            const std::string& temp = *w._editing_temp_iid;
            model->set_values(temp, textos);
            model->set_tags(temp, tags);
            // Kept in step with the row. The texts are moved only here, after set_values has used
            // them.
            w._temp_row_meta[temp].values = std::move(textos);
            return "";
        }
        return _enqueue_tree_insert(w, textos, tags);
    } catch (const std::exception& e) {
        log()->warn("Erro no update otimista: {}", e.what());
        return "";
    }
}

std::string _enqueue_tree_insert(MainWindow& w, const std::vector<std::string>& valores,
                                 const std::vector<std::string>& tags) {
    // The id is given now so that the save of the row's record can name it.
    GridRow linha{_novo_iid_temporario(w), valores, tags};
    // Copied before the row is moved into the queue, since it is returned afterwards.
    std::string iid = linha.iid;
    w._pending_tree_inserts.push_back(std::move(linha));
    // One timer serves all rows queued before it fires; a second is not started while its id is
    // set.
    if (!w._tree_flush_after_id) w._tree_flush_after_id = w.timers.after(kFlushMs, [&w] { _flush_pending_tree_inserts(w); });
    return iid;
}

void _flush_pending_tree_inserts(MainWindow& w) {
    w.timers.cancel(w._tree_flush_after_id);
    if (w._pending_tree_inserts.empty()) return;
    RecordGrid* grid = w.treeview_dados.data();
    // Without a grid only the display rows are dropped; the records themselves travel through
    // _enqueue_save_task.
    if (!grid) {
        w._pending_tree_inserts.clear();
        return;
    }
    const std::size_t n = std::min<std::size_t>(kLinhasPorFlush, w._pending_tree_inserts.size());
    // The queue is split into this batch and the rest; the rest goes back at the end and gets a
    // timer of its own.
    std::vector<GridRow> lote(std::make_move_iterator(w._pending_tree_inserts.begin()),
                              std::make_move_iterator(w._pending_tree_inserts.begin() + static_cast<long>(n)));
    std::vector<GridRow> resto(std::make_move_iterator(w._pending_tree_inserts.begin() + static_cast<long>(n)),
                               std::make_move_iterator(w._pending_tree_inserts.end()));
    w._pending_tree_inserts.clear();
    try {
        const QScrollBar* barra = grid->verticalScrollBar();
        // Measured before inserting, because new rows change the bar's range. With a range of 0 to
        // 900 and a page of 100 the total is 1000: a value up to 10 counts as the top, one from
        // 899 as the end. The minimum of 1 avoids dividing by zero.
        const double total = std::max(1, barra->maximum() - barra->minimum() + barra->pageStep());
        const bool no_topo = (barra->value() - barra->minimum()) / total <= 0.01;
        const bool no_fim = (barra->value() - barra->minimum() + barra->pageStep()) / total >= 0.999;
        auto* model = grid->grid_model();
        const auto& nao_salvas = w.feature_state<SalvamentoUiState>().linhas_nao_salvas;
        const std::string especie = _clean_species(w, w.especie_selecionada_var.get());
        auto preparar = [&](GridRow& r) {
            w._temp_row_meta[r.iid] = {r.values, especie};
            // A save can fail while its row is still queued; the row then enters the grid already
            // tagged as unsaved, and its colour tag is replaced.
            if (nao_salvas.count(r.iid)) {
                configurar_tag_nao_salvo(model);
                r.tags = {TAG_NAO_SALVO};
            }
        };
        const bool topo = inserir_no_topo(w);
        if (topo) {
            // Inserting at 0 from the back keeps the queue order: a, b, c goes in as c, b, a and
            // reads a, b, c from the top.
            for (auto it = lote.rbegin(); it != lote.rend(); ++it) {
                // Has to come before the move, since it reads the id and the values of the row.
                preparar(*it);
                model->insert(0, std::move(*it));
            }
        } else {
            for (auto& r : lote) {
                preparar(r);
                model->append(std::move(r));
            }
        }
        // Follows the new rows only if the clerk was already at that edge; a grid scrolled to the
        // middle is left where it is.
        if (topo && no_topo) grid->scrollToTop();
        else if (no_fim) grid->scrollToBottom();
    } catch (const std::exception& e) {
        log()->warn("Erro ao inserir linhas na tabela: {}", e.what());
    }
    if (!resto.empty()) {
        w._pending_tree_inserts = std::move(resto);
        w._tree_flush_after_id = w.timers.after(kFlushMs, [&w] { _flush_pending_tree_inserts(w); });
    }
}

void _agendar_reload_treeview(MainWindow& w, const std::string& modo, int delay_ms) {
    // A newer request replaces the waiting one, so a burst of saves leads to one reload, in the
    // mode asked for last.
    w.timers.cancel(w._tree_reload_after_id);
    w._tree_reload_after_id = w.timers.after(delay_ms, [&w, modo] {
        // Cleared before the call, because the call may schedule another reload and store its id
        // here; clearing afterwards would lose that id.
        w._tree_reload_after_id = 0;
        atualizar_treeview_apos_salvar(w, modo);
    });
}

void atualizar_treeview_apos_salvar(MainWindow& w, const std::string& modo) {
    if (modo == "novo") {
        // The new row is already in the grid, so only city mode reloads, after a pause. The second
        // pass comes with another mode name, skips this branch and reaches filtrar_treeview, so it
        // does not loop.
        if (w._table_city_mode) _agendar_reload_treeview(w, "rebuild_city_mode", 250);
        return;
    }
    filtrar_treeview(w);
}

// ---------------------------------------------------------------- unsaved rows

void _marcar_linha_nao_salva(MainWindow& w, const std::string& iid, const LinhaNaoSalva& linha) {
    // A save that had no temporary row, such as an edit done in place, has nothing to mark here.
    if (iid.empty()) return;
    auto& st = w.feature_state<SalvamentoUiState>();
    st.linhas_nao_salvas[iid] = linha;
    ligar_grade(w);
    if (w.treeview_dados) {
        auto* model = w.treeview_dados->grid_model();
        configurar_tag_nao_salvo(model);
        if (model->exists(iid)) model->set_tags(iid, {TAG_NAO_SALVO});
        else if (std::none_of(w._pending_tree_inserts.begin(), w._pending_tree_inserts.end(),
                              [&](const GridRow& r) { return r.iid == iid; }))
            w.timers.after(0, [&w] { _mostrar_linhas_nao_salvas(w); });
    }
}

void _atualizar_pendentes(MainWindow& w, std::size_t pendentes) {
    auto& st = w.feature_state<SalvamentoUiState>();
    st.pendentes = pendentes;
    if (pendentes > 0) {
        // Has no effect while a retry timer is already waiting, so it may be called after each
        // attempt.
        armar_reenvio(w);
        return;
    }
    st.aviso_mostrado = false;
    w.timers.cancel(st.reenvio_after_id);
}

// Ends the unsaved state of a row. An id that was never marked is ignored, so this may be called
// for any save that succeeds.
void _marcar_linha_gravada(MainWindow& w, const std::string& iid) {
    auto& st = w.feature_state<SalvamentoUiState>();
    auto it = st.linhas_nao_salvas.find(iid);
    if (it == st.linhas_nao_salvas.end()) return;
    std::vector<std::string> tags;
    // The unsaved tag had replaced the colour tag, so the colour is worked out again from the
    // fourth value; a shorter row gets no tag.
    if (it->second.valores.size() > 3) {
        if (auto cor = form_record::tag_de_cor(it->second.valores[3])) tags.push_back(*cor);
    }
    // The entry goes even if the row is not in the grid, or the next reload would bring it back as
    // unsaved. It is erased after its values were read, as the iterator ends here.
    st.linhas_nao_salvas.erase(it);
    if (w.treeview_dados && w.treeview_dados->grid_model()->exists(iid))
        w.treeview_dados->grid_model()->set_tags(iid, tags);
}

void _mostrar_linhas_nao_salvas(MainWindow& w) {
    auto& st = w.feature_state<SalvamentoUiState>();
    if (st.linhas_nao_salvas.empty() || !w.treeview_dados) return;
    auto* model = w.treeview_dados->grid_model();
    configurar_tag_nao_salvo(model);
    const bool topo = inserir_no_topo(w);
    std::vector<GridRow> faltando;
    for (const auto& [iid, linha] : st.linhas_nao_salvas) {
        // A row already shown or still queued is skipped; adding it again would give the grid two
        // rows with one id.
        if (model->exists(iid)) continue;
        if (std::any_of(w._pending_tree_inserts.begin(), w._pending_tree_inserts.end(),
                        [&](const GridRow& r) { return r.iid == iid; }))
            continue;
        // Written only if missing, so details stored when the row was first shown are not
        // overwritten.
        if (!w._temp_row_meta.count(iid)) w._temp_row_meta[iid] = {linha.valores, linha.especie};
        faltando.push_back({iid, linha.valores, {TAG_NAO_SALVO}});
    }
    // Ids sort by their clock reading, so the newest record leads at the top.
    if (topo) {
        // Going forwards and inserting at 0 turns the order round: ids 1, 2, 3 end up as 3, 2, 1.
        for (auto& r : faltando) model->insert(0, std::move(r));
    } else {
        for (auto& r : faltando) model->append(std::move(r));
    }
}

// ---------------------------------------------------------------- the form

void _limpar_campos_pos_salvar(MainWindow& w) {
    try {
        if (w.treeview_dados) w.treeview_dados->clear_row_selection();
        tirar_destaque_da_edicao(w);
    } catch (...) {
    }
    limpar_estado_de_edicao(w);
    // Not subject to the "keep" boxes: these differ from lot to lot, and a brand left standing
    // could be saved twice.
    for (const char* chave : {"ferro", "machos", "femeas", "curral_machos", "curral_femeas", "marca"}) limpar(w, chave);
    const bool todos = w.var_manter_todos.get();
    for (const char* chave : {"gta", "curral", "municipio", "fazenda", "prop_destino", "prop_origem", "resp_recebimento"})
        if (!todos && !manter(w, chave)) limpar(w, chave);
    if (!todos && !manter(w, "hora")) {
        // The hour is not left empty: unless it is kept, it restarts at the current time.
        if (auto* hora = entrada(w, "hora")) hora->setText(agora());
    }
    if (w.entrada_data_principal) w.entrada_data_principal->setText(hoje());
    limpar_numero_municipio(w);
    _invalidar_buscas_gta(w);
    // The form is told whether the corral was kept, by its own box or by the one for all.
    _formulario_limpo(w, todos || manter(w, "curral"));
}

bool _filters_active(MainWindow& w) {
    try {
        for (QLineEdit* e : {w.entrada_busca_ferro.data(), w.entrada_busca_curral.data()})
            if (e && !text::trim(e->text().toStdString()).empty()) return true;
    } catch (...) {
    }
    return false;
}

void _focus_and_select(MainWindow& w, QWidget* widget) {
    if (!widget) return;
    try {
        widget->setFocus(Qt::OtherFocusReason);
        // The selection is left to a short timer, so that it comes after the focus change has been
        // handled.
        w.timers.after(1, ui::select_all_later(widget));
    } catch (...) {
    }
}

void _focus_ferro_rapido(MainWindow& w) {
    // While the grid is being filtered the next thing typed is likely another search, so the focus
    // goes to the brand search and not to the form.
    if (_filters_active(w)) _focus_and_select(w, w.entrada_busca_ferro);
    else _focus_and_select(w, entrada(w, "ferro"));
}

void atualizar_listas_memoria(MainWindow& w, const Json& registro) {
    // Tells whether the list changed: empty names and exact duplicates are ignored, a new one is
    // added and the list sorted again.
    auto acrescentar = [](std::vector<std::string>& lista, const std::string& nome) {
        if (nome.empty() || std::find(lista.begin(), lista.end(), nome) != lista.end()) return false;
        lista.push_back(nome);
        std::sort(lista.begin(), lista.end());
        return true;
    };
    const bool fazendas = acrescentar(w.lista_fazendas, json_utils::get_text(registro, "NOME DA FAZENDA"));
    bool donos = acrescentar(w.lista_proprietarios, json_utils::get_text(registro, "PROP. (ORIGEM)"));
    // The call stands before the "or" on purpose: the other way round, a new origin owner would
    // cut the evaluation short and the destination owner would not be added.
    donos = acrescentar(w.lista_proprietarios, json_utils::get_text(registro, "PROP. (DESTINO)")) || donos;
    // The completion lists of the form follow at once.
    auto& form = w.feature_state<FormularioState>();
    // The completion lists are replaced only if a name was added, which is not the case for most
    // repeated lots.
    if (fazendas) form.opcoes_fazendas->definir(w.lista_fazendas);
    if (donos) form.opcoes_proprietarios->definir(w.lista_proprietarios);
}

void mostrar_aviso_temporario(MainWindow& w, const std::string& titulo, const std::string& mensagem, int) {
    try {
        QMessageBox::information(w.janela_principal, q(titulo), q(mensagem));
    } catch (...) {
    }
}

void handle_esc_key(MainWindow& w, QKeyEvent* event) {
    // Escape meant for an open drop-down closes it and nothing else, also when
    // it reaches the window just after the list closed.
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (event) event->accept();
        return;
    }
    if (drop_down_just_closed()) {
        if (event) event->accept();
        return;
    }
    bool preenchido = false;
    for (const auto& [chave, widget] : w.campos_entrada_lote) {
        // These do not count as typed. The hour, for one, is filled in again after each clearing,
        // so counting it would make the form look filled for good.
        if (chave == "especie" || chave == "hora" || chave == "resp_recebimento" || chave == "observacoes") continue;
        try {
            auto* le = qobject_cast<QLineEdit*>(widget.data());
            if (le && !text::trim(le->text().toStdString()).empty()) preenchido = true;
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
        if (preenchido) break;
    }
    // The first Escape empties a filled form; a further one, on the empty form, switches "keep
    // all" on or off.
    if (preenchido) {
        limpar_tudo(w, true);
    } else {
        w.var_manter_todos.set(!w.var_manter_todos.get());
        toggle_todos_manter(w);
    }
    if (event) event->accept();
}

// Unlike the clearing after a save, this can also drop the selection, the "keep" boxes and the
// day's observation, as the two flags ask.
void limpar_tudo(MainWindow& w, bool uncheck_all, bool clear_obs) {
    try {
        if (w.treeview_dados) w.treeview_dados->clear_row_selection();
    } catch (...) {
    }
    // Done before the fields are cleared, because the loop further down asks manter for each of
    // them; boxes unticked here no longer protect their fields. The box of the hour keeps its
    // state.
    if (uncheck_all) {
        w.persistent_selection.clear();
        atualizar_resumo_selecao(w);
        w.check_selecao_facil_var.set(false);
        toggle_janela_resumo(w);
        w.var_manter_todos.set(false);
        for (auto& [chave, var] : w.vars_manter_dados)
            if (chave != "hora") var.set(false);
    }
    // The focus moves only once the fields are cleared: leaving "G.T.A." while it
    // still holds the old number would look that number up again.
    for (const char* chave : {"ferro", "machos", "femeas", "curral_machos", "curral_femeas", "marca"}) limpar(w, chave);
    for (const char* chave :
         {"gta", "hora", "curral", "municipio", "fazenda", "prop_destino", "prop_origem", "resp_recebimento"}) {
        // A full clear leaves this field as it is; in a plain clear it follows its "keep" box like
        // the others.
        if (uncheck_all && std::string_view(chave) == "resp_recebimento") continue;
        if (!manter(w, chave)) limpar(w, chave);
    }
    limpar_numero_municipio(w);
    if (clear_obs) {
        w.observacoes_descida.clear();
        w.observacoes_descida_cor.reset();
        w.last_loaded_obs = std::string();
        try {
            // The stored copy is emptied as well, so the text does not outlive the clearing on
            // disk. A failed write is only logged and the form is cleared all the same.
            const OpResult r = database::write_file_atomic(config::get_company_obs_temp_path(), "");
            if (!r) log()->warn("Erro ao limpar observação: {}", r.message);
        } catch (const std::exception& e) {
            logging_config::log_ignored(e);
        }
        if (auto* caixa = qobject_cast<QPlainTextEdit*>(w.campos_entrada_lote.get("observacoes"))) caixa->clear();
    }
    try {
        // Takes the highlight off while the id of the edited row is still known; the next step
        // forgets it.
        tirar_destaque_da_edicao(w);
    } catch (...) {
    }
    limpar_estado_de_edicao(w);
    if (w.entrada_data_principal) w.entrada_data_principal->setText(hoje());
    // A kept hour is not empty at this point and therefore stays; otherwise the current time is
    // filled in.
    if (auto* hora = entrada(w, "hora"); hora && hora->text().isEmpty()) hora->setText(agora());
    if (auto* ferro = entrada(w, "ferro")) ferro->setFocus(Qt::OtherFocusReason);
    _invalidar_buscas_gta(w);
    _formulario_limpo(w, manter(w, "curral"));
}

}  // namespace ui
