// The lot split window ("Desmembrar Lote") and the automatic split of a mixed
// corral. Both run on the UI thread; their writes go through the store under
// one hold of its lock (desmembramento::gravar).

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "store/database.hpp"
#include "store/records/desmembramento.hpp"
#include "store/records/grid_rows.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/main_window.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("edicao"); }

// The length is passed explicitly because a string_view need not end in a null character; the
// bytes are read as UTF-8, so accented texts survive.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

constexpr const char* kRecarregadaIndices =
    "A tabela foi recarregada porque os índices mudaram. Abra o registro novamente antes de tentar alterar a "
    "quantidade.";

// The clicked row as read from its file.
struct RegistroClicado {
    // The stored id, used after the split to find the record again and load it into the form.
    std::string id;
    fs::path arquivo;
    // Zero-based position among the table's data rows, already checked against the row count when
    // the record was read.
    std::size_t linha = 0;
    // The row's content at reading time. The plan is computed from it, and gravar receives it
    // beside the position, so the write is tied to the content the plan was made from.
    desmembramento::Linha lido;
};

// Nothing when the id names no row of an existing file; a read failure throws.
std::optional<RegistroClicado> ler_clicado(MainWindow& w, const std::string& item_id) {
    const ResolvedRow rr = _resolve_item_path_and_idx(w, item_id);
    std::error_code ec;
    // The error_code overload keeps exists from throwing: a path that can't be checked counts as a
    // missing file and gives nothing, unlike a failed read below, which throws.
    if (!rr.index || !rr.path || !fs::exists(*rr.path, ec)) return std::nullopt;
    auto lido = database::safe_read_csv(*rr.path);
    if (!lido) throw std::runtime_error(lido.error);
    // The grid's index can outlive the rows it was taken from. With 10 rows in the file, index 9
    // is accepted and index 10 gives nothing.
    if (*rr.index < 0 || static_cast<unsigned long long>(*rr.index) >= lido.table.row_count()) return std::nullopt;
    RegistroClicado c;
    c.linha = static_cast<std::size_t>(*rr.index);
    c.arquivo = *rr.path;
    // Without a resolved id, one is built from the file name and the row position, so later steps
    // always have an id to work with.
    c.id = rr.iid ? *rr.iid : grid_rows::stored_iid(rr.path->filename().string(), std::to_string(c.linha));
    c.lido = desmembramento::linha_da_tabela(lido.table, c.linha);
    return c;
}

// The tables read before the split are stale from now on.
void esquecer_copias(MainWindow& w) {
    // Both callers run this right after gravar and before looking at its outcome, so the failure
    // branch that reloads the grid doesn't read old tables either.
    w._edit_df_cache.clear();
    _invalidate_tree_df_cache(w);
}

// `c` is a copy: the window that holds the original closes on success.
void confirmar(MainWindow& w, QDialog* janela, const RegistroClicado c, QLineEdit* machos, QLineEdit* femeas) {
    // The limits come from the row as read when the window opened, not from a new read of the
    // file.
    const auto d = desmembramento::disponivel(c.lido);
    const auto v = desmembramento::validar(machos->text().toStdString(), femeas->text().toStdString(), d);
    // Refused input leaves the window open with both entries untouched, so the numbers can be
    // corrected and confirmed again.
    if (!v.separar) {
        if (v.caixa == desmembramento::Validacao::Caixa::aviso) QMessageBox::warning(janela, "Aviso", q(v.mensagem));
        else QMessageBox::critical(janela, "Erro", q(v.mensagem));
        return;
    }
    const auto plano = desmembramento::planejar(c.lido, *v.separar);
    const auto gravado = desmembramento::gravar(plano, c.id, c.arquivo, c.linha, c.lido);
    esquecer_copias(w);
    using Etapa = desmembramento::Gravacao::Etapa;
    // At this stage the grid is left as it is; the window stays open behind the message.
    if (gravado.etapa == Etapa::novo_registro) {
        QMessageBox::critical(janela, "Erro ao salvar novo registro", q(gravado.mensagem));
        return;
    }
    if (gravado.etapa == Etapa::atualizacao) {
        // The reload precedes the message because its text says that the table has already been
        // reloaded.
        _reload_treeview_preserving_filters(w);
        QMessageBox::critical(janela, "Erro ao atualizar lote", q(gravado.mensagem + "\n\n" + kRecarregadaIndices));
        return;
    }

    // WA_DeleteOnClose makes this the end of the window, so nothing below uses janela or its
    // entries; the notice belongs to the main window.
    janela->close();
    mostrar_aviso_temporario(w, "Sucesso", "Lote desmembrado com sucesso!");
    // The split is already stored here, so an exception while refreshing the screen is logged and
    // not shown as a failed split.
    try {
        // The form would still hold this record's counts from before the split, so it is emptied
        // before the grid and the form are filled again.
        if (w.item_id_em_edicao == c.id) limpar_tudo(w);
        _reload_treeview_preserving_filters(w);
        atualizar_estatisticas(w);
        // With this option on, the selection summary is recomputed and no record is loaded into
        // the form; otherwise the split record opens for editing with its new counts.
        if (w.check_selecao_facil_var.get()) atualizar_resumo_selecao(w);
        else carregar_para_edicao(w, c.id);
    } catch (const std::exception& e) {
        log()->warn("Erro ao processar pós-desmembramento: {}", e.what());
    }
}

void construir_janela(MainWindow& w, const RegistroClicado& c, const desmembramento::Contagens& d) {
    QWidget* raiz = w.janela_principal;
    auto* janela = new QDialog(raiz);
    janela->setObjectName("janela_desmembramento");
    janela->setAttribute(Qt::WA_DeleteOnClose);
    janela->setWindowTitle("Desmembrar Lote");
    janela->setModal(true);
    janela->resize(400, 350);
    // Centres the window on the main one: 200 and 175 are half of the 400 by 350 size above and
    // must change with it. A main window at x 100 and 1200 wide gives 100 + 600 - 200 = 500.
    if (raiz) janela->move(raiz->x() + raiz->width() / 2 - 200, raiz->y() + raiz->height() / 2 - 175);

    auto* corpo = new QVBoxLayout(janela);
    corpo->setContentsMargins(20, 20, 20, 20);
    corpo->setSpacing(10);
    corpo->addWidget(rotulo(janela, "Quantidade Disponível:", {"Arial", 16, true}), 0, Qt::AlignHCenter);
    corpo->addWidget(rotulo(janela,
                            "Machos: " + QString::number(d.machos) + "  |  Fêmeas: " + QString::number(d.femeas),
                            {"Arial", 14, false}),
                     0, Qt::AlignHCenter);

    auto* grade = new QGridLayout();
    grade->setHorizontalSpacing(10);
    grade->setVerticalSpacing(10);
    // Adds one labelled entry on the given grid row and returns it; the window owns the entry, so
    // the pointer is valid only while the window lives.
    auto campo = [&](int linha, const char* texto, const char* nome) {
        grade->addWidget(rotulo(janela, texto, {"Arial", 14, false}), linha, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* e = new QLineEdit(janela);
        e->setObjectName(nome);
        e->setFixedWidth(80);
        grade->addWidget(e, linha, 1, Qt::AlignLeft | Qt::AlignVCenter);
        return e;
    };
    QLineEdit* machos = campo(0, "Separar Machos:", "separar_machos");
    QLineEdit* femeas = campo(1, "Separar Fêmeas:", "separar_femeas");
    auto* centro = new QHBoxLayout();
    centro->addStretch(1);
    centro->addLayout(grade);
    centro->addStretch(1);
    corpo->addSpacing(10);
    corpo->addLayout(centro);
    corpo->addStretch(1);

    QPushButton* botao = botao_cor(janela, "CONFIRMAR SEPARAÇÃO", "green", "darkgreen");
    botao->setMinimumHeight(40);
    corpo->addWidget(botao);
    // show() below returns at once and the caller's record goes out of scope, so the lambda keeps
    // its own copy of c. With janela as context object, the connection ends with the window.
    QObject::connect(botao, &QPushButton::clicked, janela, [&w, janela, c, machos, femeas] {
        confirmar(w, janela, c, machos, femeas);
    });

    janela->show();
    janela->raise();
    janela->activateWindow();
    machos->setFocus();
}

}  // namespace

void abrir_janela_desmembramento(MainWindow& w, const std::string& item_id) {
    // A temporary id can't be read from a file yet, so the opening is handed to the scheduler and
    // this call ends.
    if (grid_rows::is_temp_iid(item_id)) {
        _schedule_open_desmembramento_for_temp(w, item_id);
        return;
    }
    std::optional<RegistroClicado> clicado;
    try {
        clicado = ler_clicado(w, item_id);
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar para desmembramento: {}", e.what());
        return;
    }
    if (!clicado) return;
    const auto d = desmembramento::disponivel(clicado->lido);
    // A lot with no animals of either sex has nothing to separate, so the user is told and no
    // window is built.
    if (d.total() == 0) {
        QMessageBox::information(w.janela_principal, "Aviso", q(desmembramento::SEM_ANIMAIS));
        return;
    }
    construir_janela(w, *clicado, d);
}

void _auto_split_curral_on_edit(MainWindow& w, const std::string& item_id, const std::string& termo_curral) {
    std::optional<RegistroClicado> clicado;
    // A failed read isn't final here: clicado stays empty and the record takes the plain edit path
    // below, whereas the split window simply doesn't open.
    try {
        clicado = ler_clicado(w, item_id);
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    }
    if (!clicado) {
        carregar_para_edicao(w, item_id);
        return;
    }
    const auto plano = desmembramento::planejar_automatico(clicado->lido, termo_curral);
    if (!plano) {
        carregar_para_edicao(w, item_id);
        return;
    }
    // Written without asking for confirmation, since the plan comes from the search term alone.
    const auto gravado = desmembramento::gravar(*plano, clicado->id, clicado->arquivo, clicado->linha, clicado->lido);
    esquecer_copias(w);
    using Etapa = desmembramento::Gravacao::Etapa;
    // Both failure branches return without loading the record, so the form keeps what it held.
    if (gravado.etapa == Etapa::novo_registro) {
        QMessageBox::critical(w.janela_principal, "Erro ao salvar novo registro", q(gravado.mensagem));
        return;
    }
    if (gravado.etapa == Etapa::atualizacao) {
        _reload_treeview_preserving_filters(w);
        QMessageBox::critical(w.janela_principal, "Erro ao desmembrar automaticamente",
                              q(gravado.mensagem + "\n\nA tabela foi recarregada."));
        return;
    }
    mostrar_aviso_temporario(w, "Sucesso", "Registro desmembrado automaticamente!");
    // The grid is rebuilt before the record is loaded, so the row tagged as under edit belongs to
    // the new grid.
    _reload_treeview_preserving_filters(w);
    atualizar_estatisticas(w);
    carregar_para_edicao(w, clicado->id);
}

}  // namespace ui
