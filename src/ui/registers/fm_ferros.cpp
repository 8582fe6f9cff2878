// The brand register's operations and their small dialogs. The rules live in
// store/registers/ferros_cidade_store; this module asks, writes through the
// locked helper, tells the user and refreshes the tree.

#include "ui/registers/fm_ferros.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "sync/cloud_link.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_data_operations.hpp"

namespace ui {

namespace {

// Cleans what the user typed, changes the register in a callback run by ferros_cidade::atualizar,
// and only after a successful write starts the upload and reloads the tree. A failed write shows
// its box and stops there, so the upload and the tree never run ahead of the file. The dialogs are
// non-modal, so they keep their own copies of the brand and city and a QPointer to the tree, which
// may be destroyed before they are. The functions that handle the file as a whole log their
// failures instead of showing boxes.
auto log() { return logging_config::get_logger("ferros_cidade"); }

// Both directions use UTF-8, so accented city names survive the trip between the entries and the
// register.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// The register was written: the hosted server gets its copy in the background.
void enviar_registro(const std::filesystem::path& path) {
    // A failure to start the upload is only logged: the local register is already written by now,
    // and the callers go on to report that write as a success.
    try {
        db_server_sync::enviar_ferros_cidade_para_servidor_async(path);
    } catch (const std::exception& e) {
        log()->warn("Erro ao iniciar thread de envio de ferros/cidades: {}", e.what());
    }
}

// Reloads the tree showing only `cidade` and opens its first row of that name.
void mostrar_cidade(MainWindow& w, QTreeWidget* tree, const std::string& cidade) {
    // The tree is null when it was destroyed while a dialog stayed open; the write still counts
    // and just the refresh is skipped.
    if (!tree) return;
    // The reload has to come before the search, because it replaces the rows; an item pointer
    // taken earlier would dangle.
    carregar_dados_tree_ferros(w, tree, cidade);
    const QString alvo = q(cidade);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* item = tree->topLevelItem(i);
        // The filter may let through more than one city, so the whole name is compared here,
        // ignoring case, and the search ends at the first match.
        if (item->text(0).compare(alvo, Qt::CaseInsensitive) == 0) {
            item->setExpanded(true);
            tree->scrollToItem(item);
            break;
        }
    }
}

// Where a box goes when its dialog is gone: the tree's window, else the root.
QWidget* pai_de(MainWindow& w, QTreeWidget* tree, QWidget* top) {
    // The order matters: an open dialog keeps its box in front of it. Callers that have just
    // closed their dialog pass null here, so that the box is not attached to a closing window.
    if (top) return top;
    if (tree) return tree->window();
    return w.janela_principal;
}

// The dialogs of this module carry WA_DeleteOnClose, so closing one also schedules its deletion;
// nothing may keep using `top` after the event loop runs again.
void fechar(QWidget* top) {
    if (top) top->close();
}

// Without the municipality table the list stays empty, and the city entry works without
// suggestions.
ListaOpcoesPtr opcoes_municipios() {
    auto opcoes = std::make_shared<ListaOpcoes>();
    if (const auto& nomes = MUNICIPIOS_BRASILEIROS()) opcoes->definir(*nomes->names());
    return opcoes;
}

// Builds a hidden, non-modal dialog that deletes itself when closed. The callers add the contents
// first and show it last. With `ajustar` the size goes through fit_popup, and the plain size is
// the fallback if that throws.
QDialog* nova_janela(QWidget* parent, const char* nome, const QString& titulo, int largura, int altura, bool ajustar) {
    auto* dlg = new QDialog(parent);
    dlg->setObjectName(nome);
    dlg->setWindowTitle(titulo);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(false);
    if (ajustar) {
        try {
            fit_popup(dlg, largura, altura);
        } catch (const std::exception&) {
            dlg->resize(largura, altura);
        }
    } else {
        dlg->resize(largura, altura);
    }
    return dlg;
}

QLabel* texto(QWidget* pai, const QString& t, int px, bool negrito, const char* cor = nullptr) {
    // A null `cor` becomes an empty string, which leaves the colour to rotulo.
    return rotulo(pai, t, {"Arial", px, negrito}, cor ? QString(cor) : QString());
}

QLineEdit* entrada(QWidget* pai, const char* nome, const QString& valor = QString()) {
    auto* e = new QLineEdit(valor, pai);
    e->setObjectName(nome);
    e->setFont(make_font({"Arial", 14, false}));
    e->setMinimumHeight(32);
    return e;
}

QPushButton* botao(QWidget* pai, const char* nome, const QString& t, const char* cor, const char* hover) {
    auto* b = botao_cor(pai, t, cor, hover, {"Arial", 14, true});
    b->setObjectName(nome);
    b->setMinimumHeight(38);
    return b;
}

}  // namespace

// Call it after the buttons are created, since findChildren sees just those that exist at that
// moment. Both flags must go: in a dialog a push button is auto-default from the start, so
// clearing the default flag alone would still let Return press one.
void _sem_botao_padrao(QWidget* janela) {
    if (!janela) return;
    for (auto* b : janela->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
}

std::filesystem::path get_json_path(MainWindow&) { return utils::get_app_path() / "ferros_cidade.json"; }

// A failure can arrive as a result or as an exception; both end in the log, so a caller cannot
// tell from here whether the file exists.
void ensure_json_exists(MainWindow& w) {
    try {
        if (auto r = ferros_cidade::garantir_existe(get_json_path(w)); !r)
            log()->warn("Erro ao criar JSON: {}", r.message);
    } catch (const std::exception& e) {
        log()->warn("Erro ao criar JSON: {}", e.what());
    }
}

// Nothing is merged here: `data` has to be the complete register, since what it leaves out is gone
// after the write.
bool salvar_dados_json_ferros(MainWindow& w, const Json& data) {
    try {
        const auto path = get_json_path(w);
        if (auto r = ferros_cidade::substituir(path, data); !r) {
            log()->warn("Erro ao salvar dados de ferros/cidades: {}", r.message);
            return false;
        }
        enviar_registro(path);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar dados de ferros/cidades: {}", e.what());
        return false;
    }
}

void sync_to_csv(MainWindow& w) {
    try {
        if (auto r = ferros_cidade::sincronizar_espelho(get_json_path(w)); !r)
            log()->warn("Erro ao sincronizar CSV: {}", r.message);
    } catch (const std::exception& e) {
        log()->warn("Erro ao sincronizar CSV: {}", e.what());
    }
}

// ---- operations ----

std::optional<bool> salvar_novo_ferro(MainWindow& w, const std::string& cidade, const std::string& ferro_input,
                                      QTreeWidget* tree, QWidget* top) {
    // In this operation `top` serves just as the parent of the boxes and is not closed, so that
    // further brands can be entered.
    QWidget* pai = pai_de(w, tree, top);
    const std::string cidade_n = utils::normalize_city_name(cidade);
    const auto pecas = ferros_cidade::pecas_ferro(ferro_input);
    // Checked before the register is touched. The empty optional keeps "nothing to add" apart from
    // false, which means the write failed.
    if (pecas.empty()) {
        QMessageBox::warning(pai, "Aviso", "Nenhum ferro válido informado.");
        return std::nullopt;
    }
    const auto path = get_json_path(w);
    ferros_cidade::ResultadoAdicao resultado;
    // Starts as the normalized name and is replaced in the callback by the spelling the register
    // holds. The tree is filtered and searched by that spelling, so a city stored in another form
    // is still found.
    std::string cidade_gravada = cidade_n;
    const OpResult r = ferros_cidade::atualizar(path, [&](Json& dados) {
        resultado = ferros_cidade::adicionar(dados, cidade_n, pecas);
        // The lookup follows the addition so that a city created just now is found too. Both sides
        // are compared in normalized form.
        const auto i = ferros_cidade::primeira_entrada(
            dados, [&](const std::string& c) { return utils::normalize_city_name(c) == cidade_n; });
        if (i) cidade_gravada = json_utils::get_text(dados[*i], "cidade");
        return true;
    });
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao salvar: " + r.message));
        return false;
    }
    enviar_registro(path);
    mostrar_cidade(w, tree, cidade_gravada);
    // With two brands added and "15" already present, the box shows "2 ferro(s) adicionado(s) com
    // sucesso!" and, on a second line, "Ferros já existentes ignorados: 15". When all of them
    // existed, the second text stands alone with no leading line break.
    std::string msg;
    if (!resultado.adicionados.empty())
        msg = std::to_string(resultado.adicionados.size()) + " ferro(s) adicionado(s) com sucesso!";
    if (!resultado.existentes.empty()) {
        if (!msg.empty()) msg += "\n";
        msg += "Ferros já existentes ignorados: " + text::join(resultado.existentes, ", ");
    }
    QMessageBox::information(pai, "Resultado", q(msg));
    return true;
}

void salvar_edicao_ferro(MainWindow& w, const std::string& ferro_antigo, const std::string& novo_ferro,
                         const std::string& cidade, QTreeWidget* tree, QWidget* top) {
    const std::string novo = text::trim(novo_ferro);
    // An unchanged name closes the dialog without a write, an upload or a message. The comparison
    // is exact, so a change of case alone goes on to the rename.
    if (novo == ferro_antigo) {
        fechar(top);
        return;
    }
    QWidget* pai = pai_de(w, tree, top);
    const auto path = get_json_path(w);
    // The outcome leaves the callback through this variable. It starts as not found, so a callback
    // that never ran cannot be reported as a rename.
    auto resultado = ferros_cidade::Renomeacao::nao_encontrado;
    const OpResult r = ferros_cidade::atualizar(
        path,
        [&](Json& dados) {
            resultado = ferros_cidade::renomear(dados, ferro_antigo, novo, cidade);
            // True just for a real rename; a duplicate or a missing brand answers false and is
            // explained to the user below.
            return resultado == ferros_cidade::Renomeacao::renomeado;
        },
        false);
    // The write error is tested first, because `resultado` may already say renamed although the
    // file could not be saved.
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao salvar edição: " + r.message));
        return;
    }
    if (resultado == ferros_cidade::Renomeacao::duplicado) {
        QMessageBox::warning(pai, "Aviso", q("O ferro '" + novo + "' já existe nesta cidade."));
        return;
    }
    if (resultado == ferros_cidade::Renomeacao::nao_encontrado) {
        QMessageBox::warning(pai, "Erro", "Ferro original não encontrado para alteração.");
        return;
    }
    enviar_registro(path);
    // The dialog closes before the success box opens, so that box takes the tree's window or the
    // main window as its parent. The string parameters may belong to the closed dialog's handler;
    // they stay valid because Qt deletes the dialog later, from the event loop.
    fechar(top);
    mostrar_cidade(w, tree, cidade);
    QMessageBox::information(pai_de(w, tree, nullptr), "Sucesso",
                             q("Ferro alterado de '" + ferro_antigo + "' para '" + novo + "'."));
}

void salvar_alteracao_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_antiga,
                            const std::string& nova_cidade, QTreeWidget* tree, QWidget* top) {
    QWidget* pai = pai_de(w, tree, top);
    const std::string nova = utils::normalize_city_name(nova_cidade);
    // The normalized form is tested, not the typed text, because that form is what is stored.
    if (nova.empty()) {
        QMessageBox::warning(pai, "Aviso", "A cidade não pode estar vazia.");
        return;
    }
    const auto path = get_json_path(w);
    const OpResult r = ferros_cidade::atualizar(
        path,
        [&](Json& dados) {
            ferros_cidade::mover(dados, ferro, cidade_antiga, nova);
            return true;
        },
        false);
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao salvar alterações: " + r.message));
        return;
    }
    enviar_registro(path);
    fechar(top);
    mostrar_cidade(w, tree, nova);
    QMessageBox::information(pai_de(w, tree, nullptr), "Sucesso", q("Ferro " + ferro + " movido para " + nova + "."));
}

void excluir_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade, QTreeWidget* tree,
                   QWidget* top) {
    QWidget* pai = pai_de(w, tree, top);
    // "No" is the default button, so a hasty Return, or Escape, keeps the brand.
    const auto resposta = QMessageBox::question(
        pai, "Confirmar", q("Tem certeza que deseja excluir o ferro " + ferro + " de " + cidade + "?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (resposta != QMessageBox::Yes) return;
    const auto path = get_json_path(w);
    const OpResult r = ferros_cidade::atualizar(
        path,
        [&](Json& dados) {
            ferros_cidade::excluir(dados, ferro, cidade);
            return true;
        },
        false);
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao excluir ferro: " + r.message));
        return;
    }
    enviar_registro(path);
    fechar(top);
    // No success box follows a deletion; the reloaded city is the feedback.
    mostrar_cidade(w, tree, cidade);
}

// ---- dialogs ----

QDialog* abrir_adicionar_ferro(MainWindow& w, QTreeWidget* tree, QWidget* parent_window) {
    QPointer<QTreeWidget> arvore(tree);
    auto* dlg = nova_janela(parent_window ? parent_window : w.janela_principal.data(), "janela_adicionar_ferro",
                            "Adicionar Novo Ferro", 400, 350, true);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    col->addWidget(texto(dlg, "Novo Lançamento", 18, true, "#2c3e50"));
    col->addWidget(texto(dlg, "Cidade:", 14, true));
    auto* cidade = entrada(dlg, "entrada_cidade");
    col->addWidget(cidade);
    col->addWidget(texto(dlg, "Ferro (Marca):", 14, true));
    auto* ferro = entrada(dlg, "entrada_ferro");
    col->addWidget(ferro);
    col->addStretch(1);
    auto* salvar = botao(dlg, "btn_salvar", "SALVAR", "#27ae60", "#1e8449");
    col->addWidget(salvar);
    setup_autocomplete(cidade, opcoes_municipios(), dlg);

    // Shared by the button and by Return in the brand entry. `w` is captured by reference and must
    // outlive the dialog; `arvore` turns null by itself if the tree goes first.
    auto acao = [&w, dlg, cidade, ferro, arvore] {
        const std::string c = text::trim(s(cidade->text()));
        const std::string f = text::trim(s(ferro->text()));
        if (c.empty() || f.empty()) {
            QMessageBox::warning(dlg, "Aviso", "Preencha Cidade e Ferro.");
            return;
        }
        const auto ok = salvar_novo_ferro(w, c, f, arvore, dlg);
        // Both tests are needed: an optional holding false still counts as filled, so `ok` alone
        // would clear the entry after a failed write. On failure the typed brand stays for another
        // try.
        if (ok && *ok) {
            ferro->clear();
            ferro->setFocus();
        }
    };
    QObject::connect(salvar, &QPushButton::clicked, dlg, acao);
    QObject::connect(ferro, &QLineEdit::returnPressed, dlg, acao);
    _sem_botao_padrao(dlg);
    mostrar_janela(dlg);
    cidade->setFocus();
    return dlg;
}

void on_ferro_list_click(MainWindow& w, QTreeWidget* tree) {
    if (!tree) return;
    const auto itens = tree->selectedItems();
    // Falls back to the current row when nothing is selected. City rows are top-level and have no
    // parent, so they are ignored below.
    QTreeWidgetItem* item = itens.isEmpty() ? tree->currentItem() : itens.front();
    if (!item || !item->parent()) return;
    // The texts of column 0 go on unchanged as the keys for rename, move and delete, so that
    // column must show the bare brand and city names.
    abrir_acao_ferro(w, s(item->text(0)), s(item->parent()->text(0)), tree);
}

QDialog* abrir_acao_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual, QTreeWidget* tree) {
    QPointer<QTreeWidget> arvore(tree);
    auto* dlg = nova_janela(w.janela_principal, "janela_acao_ferro", q("Gerenciar Ferro " + ferro), 400, 250, false);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    col->addWidget(texto(dlg, q("Ferro Selecionado: " + ferro), 16, true, "#2c3e50"));
    col->addWidget(texto(dlg, q("Cidade Atual: " + cidade_atual), 14, false));
    col->addStretch(1);
    auto* editar = botao(dlg, "btn_editar_ferro", "EDITAR FERRO", "#2980b9", "#1f618d");
    auto* mover = botao(dlg, "btn_mover_cidade", "MOVER DE CIDADE", "#e67e22", "#ca6f1e");
    auto* excluir = botao(dlg, "btn_excluir_ferro", "EXCLUIR FERRO", "#c0392b", "#922b21");
    for (auto* b : {editar, mover, excluir}) col->addWidget(b);
    // Closing just schedules the deletion, so the captured strings are still valid for the call
    // that follows. Moving a city works the same way.
    QObject::connect(editar, &QPushButton::clicked, dlg, [&w, dlg, ferro, cidade_atual, arvore] {
        dlg->close();
        abrir_editar_ferro(w, ferro, cidade_atual, arvore);
    });
    QObject::connect(mover, &QPushButton::clicked, dlg, [&w, dlg, ferro, cidade_atual, arvore] {
        dlg->close();
        abrir_editar_cidade_ferro(w, ferro, cidade_atual, arvore);
    });
    // Unlike the other two, this dialog stays open behind the question. excluir_ferro closes it
    // after the write, so a "No" or an error leads back to it.
    QObject::connect(excluir, &QPushButton::clicked, dlg,
                     [&w, dlg, ferro, cidade_atual, arvore] { excluir_ferro(w, ferro, cidade_atual, arvore, dlg); });
    _sem_botao_padrao(dlg);
    mostrar_janela(dlg);
    return dlg;
}

QDialog* abrir_editar_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual,
                            QTreeWidget* tree) {
    QPointer<QTreeWidget> arvore(tree);
    auto* dlg = nova_janela(w.janela_principal, "janela_editar_ferro", q("Editar Ferro " + ferro), 400, 250, false);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    col->addWidget(texto(dlg, q("Editar Ferro: " + ferro), 16, true, "#2c3e50"));
    col->addWidget(texto(dlg, "Novo Nome/Número do Ferro:", 14, false));
    auto* novo = entrada(dlg, "entrada_novo_ferro", q(ferro));
    col->addWidget(novo);
    col->addStretch(1);
    auto* salvar = botao(dlg, "btn_salvar", "SALVAR", "#27ae60", "#1e8449");
    col->addWidget(salvar);
    // An empty name is refused here, because salvar_edicao_ferro does not check for one.
    auto acao = [&w, dlg, novo, ferro, cidade_atual, arvore] {
        const std::string t = text::trim(s(novo->text()));
        if (t.empty()) {
            QMessageBox::warning(dlg, "Aviso", "O ferro não pode ser vazio.");
            return;
        }
        salvar_edicao_ferro(w, ferro, t, cidade_atual, arvore, dlg);
    };
    QObject::connect(salvar, &QPushButton::clicked, dlg, acao);
    QObject::connect(novo, &QLineEdit::returnPressed, dlg, acao);
    _sem_botao_padrao(dlg);
    mostrar_janela(dlg);
    novo->setFocus();
    // The old name is selected so that typing replaces it, while an arrow key allows a small
    // correction.
    novo->selectAll();
    return dlg;
}

QDialog* abrir_editar_cidade_ferro(MainWindow& w, const std::string& ferro, const std::string& cidade_atual,
                                   QTreeWidget* tree) {
    QPointer<QTreeWidget> arvore(tree);
    auto* dlg = nova_janela(w.janela_principal, "janela_mover_ferro", q("Mover Ferro " + ferro), 400, 300, false);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    col->addWidget(texto(dlg, q("Ferro: " + ferro), 16, true, "#2c3e50"));
    col->addWidget(texto(dlg, "Selecione a Nova Cidade:", 14, false));
    auto* nova = entrada(dlg, "entrada_nova_cidade", q(cidade_atual));
    col->addWidget(nova);
    col->addStretch(1);
    auto* salvar = botao(dlg, "btn_salvar", "SALVAR", "#27ae60", "#1e8449");
    col->addWidget(salvar);
    setup_autocomplete(nova, opcoes_municipios(), dlg);
    // The text goes on as typed; salvar_alteracao_ferro normalizes it and refuses an empty city.
    // Return is not connected to the save in this dialog, so the move needs the button.
    QObject::connect(salvar, &QPushButton::clicked, dlg, [&w, dlg, nova, ferro, cidade_atual, arvore] {
        salvar_alteracao_ferro(w, ferro, cidade_atual, s(nova->text()), arvore, dlg);
    });
    _sem_botao_padrao(dlg);
    mostrar_janela(dlg);
    nova->setFocus();
    return dlg;
}

}  // namespace ui
