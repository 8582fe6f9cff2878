// Record editing from the grid: the context menu, the double click, loading a
// record into the form, the mark's colour, the reload keeping the searches and
// the form's reference values around an edit.

#include "ui/edit/ui_ops_edit.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

#include <exception>
#include <filesystem>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/records/edicao_registro.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/documents/rh_documentos.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Routes clicks on the grid to editing, splitting or the PDF, and loads a stored record into the
// entry form. Temporary rows go to _schedule_open_edit_for_temp, while stored rows reach
// carregar_para_edicao, which reads the row before it clears the form. EdicaoState, shared through
// the window's feature state, holds the open record, the corral text set aside and the reference
// values. Those references are taken last, once the fields are filled, and _formulario_limpo
// renews them after the form is cleared.
auto log() { return logging_config::get_logger("edicao"); }

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

QLineEdit* entrada(MainWindow& w, std::string_view chave) { return w.campos_entrada_lote.get_as<QLineEdit>(chave); }

// A missing field reads as empty text, so callers need no null check of their own.
std::string texto_de(QLineEdit* e) { return e ? text::trim(s(e->text())) : std::string(); }

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool existe(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Accepts singular and plural, with and without the accent, after trimming and upper-casing: "
// machos " counts as "MACHOS".
bool eh_coluna_de_contagem(const std::string& coluna) {
    const std::string c = text::upper(text::trim(coluna));
    for (const char* nome : {"MACHOS", "FÊMEAS", "FEMEAS", "FÊMEA", "FEMEA", "MACHO"})
        if (c == nome) return true;
    return false;
}

std::string celula(const RecordGridModel& model, const GridRow& row, const char* coluna) {
    const int c = model.column_index(coluna);
    // A row may hold fewer values than the model has columns; a missing column and a short row
    // both read as "".
    if (c < 0 || static_cast<std::size_t>(c) >= row.values.size()) return "";
    return row.values[static_cast<std::size_t>(c)];
}

// The stored row of a grid id: its file, index and the id to address it by.
struct RegistroLido {
    std::string id;
    fs::path arquivo;
    std::size_t linha = 0;
    Record registro;
};

// Empty when the id does not resolve to both a file and an index, the file is absent or the row
// cannot be read.
std::optional<RegistroLido> ler_registro(MainWindow& w, const std::string& item_id) {
    const ResolvedRow rr = _resolve_item_path_and_idx(w, item_id);
    if (!rr.index || !rr.path || !existe(*rr.path)) return std::nullopt;
    auto registro = _read_csv_row_by_index(w, *rr.path, *rr.index);
    if (!registro) return std::nullopt;
    // The id found while resolving wins; otherwise one is built from the file name and index.
    // Callers should use this id from then on, since it can differ from the one passed in.
    std::string id = rr.iid ? *rr.iid : grid_rows::stored_iid(rr.path->filename().string(), std::to_string(*rr.index));
    return RegistroLido{std::move(id), *rr.path, static_cast<std::size_t>(*rr.index), std::move(*registro)};
}

void definir_texto(MainWindow& w, std::string_view chave, const std::string& texto) {
    if (auto* e = entrada(w, chave)) {
        e->clear();
        e->setText(q(texto));
    }
}

// Marking is only visual: a row no longer in the model is skipped and a failure is logged, so
// loading carries on.
void marcar_linha_em_edicao(MainWindow& w, const std::string& id) {
    try {
        if (!w.treeview_dados) return;
        auto* model = w.treeview_dados->grid_model();
        if (model->exists(id)) model->set_tags(id, {"em_edicao"});
    } catch (const std::exception& e) {
        log()->warn("Erro ao marcar linha em edição: {}", e.what());
    }
}

void mostrar_observacao_geral(MainWindow& w) {
    auto* caixa = qobject_cast<QPlainTextEdit*>(w.campos_entrada_lote.get("observacoes"));
    if (!caixa) return;
    caixa->clear();
    // With no observation the box is just emptied, and its style is left alone.
    if (w.observacoes_descida.empty()) return;
    caixa->setPlainText(q(w.observacoes_descida));
    if (w.observacoes_descida_cor && !w.observacoes_descida_cor->empty())
        caixa->setStyleSheet(QString("color: %1;").arg(q(*w.observacoes_descida_cor)));
}

// The form as it stands becomes the reference of the batch update.
void tomar_referencias(MainWindow& w) {
    // Must run after the fields are filled. Filling can itself raise especie_alterada through the
    // species listener, and the reset here keeps that from counting as a change made by the user.
    auto& st = w.feature_state<EdicaoState>();
    st.data_base = w.entrada_data_principal ? text::trim(s(w.entrada_data_principal->text())) : std::string();
    st.hora_base = texto_de(entrada(w, "hora"));
    st.especie_vista = w.especie_selecionada_var.get();
    st.especie_alterada = false;
    st.hora_digitada = false;
}

}  // namespace

// ---------------------------------------------------------------- the menu

bool on_right_click_context_menu(MainWindow& w, QMouseEvent& event) {
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return false;
    const std::string iid = grid->iid_at(event.position().toPoint());
    // A click on empty space still answers true, without a menu; false is returned only when there
    // is no grid.
    if (iid.empty()) return true;

    // With easy selection on, the clicked row joins the rows already selected, except for city
    // rows. Otherwise it becomes the only selected row.
    if (w.check_selecao_facil_var.get()) {
        if (!grid_rows::is_city_iid(iid) && !grid->is_selected(iid)) {
            // The previous value is restored rather than false, so an update already in progress
            // around this call keeps its flag.
            const bool antes = w._updating_selection;
            w._updating_selection = true;
            grid->add_to_selection({iid});
            w._updating_selection = antes;
            w.persistent_selection.insert(iid);
            atualizar_resumo_selecao(w);
        }
    } else {
        grid->select_iids({iid});
    }

    QMenu menu(grid);
    menu.setTearOffEnabled(false);
    QAction* editar = menu.addAction("Editar Registro");
    menu.addSeparator();
    QAction* separar = menu.addAction("Desmembrar / Separar Lote...");
    menu.addSeparator();
    QAction* pdf = menu.addAction("Gerar PDF com Template...");
    // exec runs its own event loop, during which the grid may be destroyed. The guarded pointer
    // then turns null and no action is started.
    QPointer<RecordGrid> vivo(grid);
    QAction* escolhida = menu.exec(event.globalPosition().toPoint());
    if (!vivo || !escolhida) return true;
    if (escolhida == editar) simular_double_click(w, iid);
    else if (escolhida == separar) abrir_janela_desmembramento(w, iid);
    else if (escolhida == pdf) gerar_pdf_com_template_handler(w);
    return true;
}

void simular_double_click(MainWindow& w, const std::string& item_id) {
    if (grid_rows::is_temp_iid(item_id)) _schedule_open_edit_for_temp(w, item_id);
    else carregar_para_edicao(w, item_id);
}

// ---------------------------------------------------------------- the double click

void on_double_click_edit(MainWindow& w, QMouseEvent& event) {
    RecordGrid* grid = w.treeview_dados.data();
    if (!grid) return;
    const QPoint pos = event.position().toPoint();
    const std::string iid = grid->iid_at(pos);
    // City rows are not records, so a double click on them does nothing.
    if (iid.empty() || grid_rows::is_city_iid(iid)) return;
    RecordGridModel* model = grid->grid_model();

    std::string coluna;
    try {
        // columnAt gives -1 beyond the last column; the name then stays empty and the click is
        // treated as an ordinary edit.
        const int c = grid->columnAt(pos.x());
        const auto& colunas = model->columns();
        if (c >= 0 && static_cast<std::size_t>(c) < colunas.size()) coluna = colunas[static_cast<std::size_t>(c)];
    } catch (const std::exception& e) {
        log()->warn("Erro ao identificar coluna: {}", e.what());
    }

    // A count cell with animals asks for the split window.
    bool desmembrar = false;
    // Either count is enough, whichever count cell was clicked: with MACHOS "0" and FÊMEAS "12", a
    // double click on MACHOS also asks for the split.
    if (eh_coluna_de_contagem(coluna)) {
        if (const GridRow* row = model->find(iid)) {
            std::string femeas = celula(*model, *row, "FÊMEAS");
            if (femeas.empty()) femeas = celula(*model, *row, "FEMEAS");
            desmembrar = edicao_registro::contagem(celula(*model, *row, "MACHOS")) > 0 ||
                         edicao_registro::contagem(femeas) > 0;
        }
    }

    // A mixed corral with exactly one side named by the corral search splits by itself.
    const bool temporaria = grid_rows::is_temp_iid(iid);
    bool automatico = false;
    std::string termo;
    // A count cell takes priority over the corral search, and temporary rows are left out because
    // the test needs the stored row.
    if (!desmembrar && !temporaria) {
        termo = texto_de(w.entrada_busca_curral);
        if (!termo.empty()) {
            try {
                if (auto lido = ler_registro(w, iid))
                    automatico = edicao_registro::lado_buscado(record_get(lido->registro, "CURRAL"), termo) != 0;
            } catch (...) {
                // A failed read is not reported here; the click falls through to the ordinary
                // edit.
                automatico = false;
            }
        }
    }

    // The order matters for temporary rows: they go to their own opening even when a count cell
    // with animals was clicked.
    if (automatico) _auto_split_curral_on_edit(w, iid, termo);
    else if (temporaria) _schedule_open_edit_for_temp(w, iid);
    else if (desmembrar) abrir_janela_desmembramento(w, iid);
    else carregar_para_edicao(w, iid);
}

// ---------------------------------------------------------------- loading for editing

void carregar_para_edicao(MainWindow& w, const std::string& item_id) {
    if (grid_rows::is_temp_iid(item_id)) {
        _schedule_open_edit_for_temp(w, item_id);
        return;
    }
    std::optional<RegistroLido> lido;
    // Read before the form is cleared, so a row that is missing or unreadable leaves what the user
    // has typed untouched.
    try {
        lido = ler_registro(w, item_id);
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar para edição: {}", e.what());
        return;
    }
    if (!lido) return;
    const Record& r = lido->registro;

    // The general observation survives; the default corral's text waits aside.
    limpar_tudo(w, false, false);
    auto& st = w.feature_state<EdicaoState>();
    // Has to be read between the clearing above and the filling of "curral" below, which
    // overwrites it. _formulario_limpo later puts it back or drops it.
    st.curral_guardado = texto_de(entrada(w, "curral"));

    if (w.entrada_data_principal) {
        w.entrada_data_principal->clear();
        const std::string data = record_get(r, "DATA");
        // A stored "nan" stands for no value and is shown as an empty date.
        w.entrada_data_principal->setText(text::lower(text::trim(data)) == "nan" ? QString() : q(data));
    }

    std::string especie = text::trim(record_get(r, "ESPÉCIE"));
    // A blank or "nan" species is loaded as "Bovino", so the species switch below gets a usable
    // name.
    if (especie.empty() || text::lower(especie) == "nan") especie = "Bovino";
    const std::string mostrada = _get_species_with_icon(w, especie);
    w.especie_selecionada_var.set(mostrada);
    // The species switch also places the mark beside the destination owner for pigs.
    on_especie_change(w, mostrada, true);

    w.item_id_em_edicao = lido->id;
    // Keeps the row as it was read, along with its file and index, apart from whatever the form
    // shows later.
    st.registro_aberto = edicao_registro::RegistroAberto{lido->id, lido->arquivo, lido->linha, r};
    marcar_linha_em_edicao(w, lido->id);

    for (const auto& [chave, coluna] : edicao_registro::CAMPOS_EDICAO())
        definir_texto(w, chave, edicao_registro::limpar_valor(record_get(r, coluna)));

    // One stored column feeds three fields, so CURRAL is split here instead of being copied with
    // the other columns.
    const auto currais = edicao_registro::currais_para_edicao(record_get(r, "CURRAL"));
    definir_texto(w, "curral_machos", currais.curral_machos);
    definir_texto(w, "curral_femeas", currais.curral_femeas);
    definir_texto(w, "curral", currais.curral);
    // Remembers the corral text as loaded, until _formulario_limpo forgets it.
    st.curral_carregado = currais.curral;

    mostrar_observacao_geral(w);
    update_marca_color(w);
    // Comes after the date, time and species are in place, so the references describe the loaded
    // record.
    tomar_referencias(w);

    // The focus waits 20 ms, and the field may be destroyed meanwhile; the guarded pointer makes
    // the callback do nothing in that case.
    QPointer<QWidget> gta(w.campos_entrada_lote.get("gta"));
    w.timers.after(20, [&w, gta] {
        if (gta) _focus_and_select(w, gta);
    });
}

// ---------------------------------------------------------------- the mark and the reload

void update_marca_color(MainWindow& w) {
    if (!w.entry_marca) return;
    try {
        // The mark's colour tints the background, as in the grid: the pastel
        // colours cannot be read as text on the entry's near-white.
        const std::string cor = utils::color_for_mark(s(w.entry_marca->text()));
        // A mark without a colour gets a plain style, so the previous mark's tint does not linger.
        if (cor.empty()) w.entry_marca->setStyleSheet("QLineEdit { color: #1A1A1A; }");
        else w.entry_marca->setStyleSheet(QString("QLineEdit { background: %1; color: #1A1A1A; }").arg(q(cor)));
    } catch (const std::exception& e) {
        log()->warn("Erro ao mudar cor: {}", e.what());
    }
}

void _reload_treeview_preserving_filters(MainWindow& w) {
    // A search field that is missing or cannot be read counts as an empty search, and the reload
    // still happens.
    auto ler = [](QLineEdit* e) {
        try {
            return texto_de(e);
        } catch (...) {
            return std::string();
        }
    };
    carregar_dados_treeview(w, ler(w.entrada_busca_ferro), ler(w.entrada_busca_curral));
}

// ---------------------------------------------------------------- the form's state

void _acompanhar_formulario(MainWindow& w) {
    auto& st = w.feature_state<EdicaoState>();
    // The listeners are attached once per window however often this is called; repeating it would
    // stack duplicates. The references below are renewed on each call.
    if (!st.acompanhando) {
        st.acompanhando = true;
        w.especie_selecionada_var.on_change([&w](const std::string& valor) {
            auto& e = w.feature_state<EdicaoState>();
            // The manage-species entry is a command in the list, not a species. Going from one
            // species to that entry and back to the same one therefore counts as no change.
            if (valor == GERENCIAR_ESPECIES || valor == e.especie_vista) return;
            e.especie_vista = valor;
            e.especie_alterada = true;
        });
        // textEdited fires for typing but not for setText, so filling the hour from a record does
        // not mark it as typed.
        if (auto* hora = entrada(w, "hora"))
            QObject::connect(hora, &QLineEdit::textEdited, hora, [&w] { w.feature_state<EdicaoState>().hora_digitada = true; });
    }
    tomar_referencias(w);
}

void _formulario_limpo(MainWindow& w, bool curral_mantido) {
    auto& st = w.feature_state<EdicaoState>();
    // The text set aside is used at most once: it returns to the field when curral_mantido is true
    // and is discarded otherwise, so a later clear cannot bring back an old corral.
    if (st.curral_guardado) {
        if (curral_mantido) definir_texto(w, "curral", *st.curral_guardado);
        st.curral_guardado.reset();
    }
    st.curral_carregado.reset();
    // The cleared form becomes the new reference, which also drops the change flags left by the
    // finished edit.
    tomar_referencias(w);
}

}  // namespace ui
