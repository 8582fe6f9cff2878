/*
 * Lets the user mark brands in a table, give them a new city and write the result to the register,
 * or delete them. Marks and pending cities are held in the main window's feature state under the
 * key (brand, city), not in the rows, so listar can rebuild the table from itens_ at each change
 * of the search and put them back. The constructor empties that state and builds the widgets, and
 * carregar must follow to fill itens_. Clicks and the city fields change memory only; the file is
 * written in salvar_lote_ferros and in apagar, which then start the upload and reload the main
 * tree.
 */
#include "ui/registers/fm_selecionar_ferros.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

#include "core/text/text_utils.hpp"
#include "store/registers/ferros_busca.hpp"
#include "sync/cloud_link.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/helpers.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/fm_ferros.hpp"
#include "ui/window/ui_data_operations.hpp"

namespace ui {

namespace {

using Chave = std::pair<std::string, std::string>;  // (brand as stored, city as stored)

QString q(const std::string& s) { return QString::fromStdString(s); }

// Most lines the side panel lists before it sums up the rest.
constexpr int kLinhasPainel = 50;
const QColor kMarcado("#90EE90");

// selecionados_set and pending_changes: emptied at each opening; the pending
// changes survive the search and keep the order they were first made in.
struct SelecionarFerrosState {
    // Ordered by brand, then city, which is the order of the side panel. Register entries that
    // repeat the same brand and city share one key and so one mark.
    std::set<Chave> selecionados_set;
    // Maps the key as stored on disk to the city to be saved; the old city stays in the key until
    // the batch is written.
    std::map<Chave, std::string> pending_changes;
    // Holds the same keys as pending_changes, each once; salvar walks it and looks each one up
    // with at(), so both must be changed together.
    std::vector<Chave> ordem_pendentes;
};

void pendente(SelecionarFerrosState& st, const Chave& k, const std::string& cidade) {
    // emplace inserts only a new key, and only then is the key added to the order. A to X, B to Y,
    // then A to Z leaves the order A, B with A going to Z.
    if (st.pending_changes.emplace(k, cidade).second) st.ordem_pendentes.push_back(k);
    else st.pending_changes[k] = cidade;
}

// Each call makes a list of its own. Without the table of municipalities the list stays empty and
// the field has nothing to suggest.
ListaOpcoesPtr opcoes_municipios() {
    auto opcoes = std::make_shared<ListaOpcoes>();
    if (const auto& nomes = MUNICIPIOS_BRASILEIROS()) opcoes->definir(*nomes->names());
    return opcoes;
}

struct ItemLista {
    ferros_cidade::Item item;
    std::string minusc;  // the brand lower-cased, what the search compares
};

// Rows carry an index into itens_, so whatever changes itens_ has to call listar before a row is
// used again.
class SelecionarFerros : public QDialog {
public:
    SelecionarFerros(MainWindow& w, QTreeWidget* tree_main, QWidget* parent)
        : QDialog(parent), w_(w), st_(w.feature_state<SelecionarFerrosState>()), tree_main_(tree_main) {
        setObjectName("janela_selecionar_ferros");
        setWindowTitle("Selecionar Ferros");
        setAttribute(Qt::WA_DeleteOnClose);
        try {
            fit_popup(this, 820, 580);
        } catch (const std::exception&) {
            resize(820, 580);
        }
        setMinimumSize(700, 480);
        // Assigning through the reference empties the shared state itself, so ferros_selecionados
        // also sees no marks from an earlier opening.
        st_ = SelecionarFerrosState{};
        construir();
    }

    // Reads the register once; an unreadable one lists nothing.
    void carregar() {
        const auto l = ferros_cidade::ler(get_json_path(w_), false);
        // After a failed read itens_ stays empty, and the window remains open with an empty table.
        if (!l.ok) {
            QMessageBox::critical(this, "Erro", q("Erro ao ler dados: " + l.erro));
            return;
        }
        for (auto& i : ferros_cidade::itens(l.dados)) {
            // The lower-cased copy has to be made before the item is moved from on the next line.
            std::string m = text::lower(i.ferro);
            itens_.push_back({std::move(i), std::move(m)});
        }
        listar();
    }

    // Drops and rebuilds the rows that match the search, then restores what the rows themselves
    // cannot keep: pending city, index and mark.
    void listar() {
        const std::string busca = text::lower(text::trim(busca_->text().toStdString()));
        tabela_->setUpdatesEnabled(false);
        tabela_->clear();
        QList<QTreeWidgetItem*> linhas;
        linhas.reserve(static_cast<qsizetype>(itens_.size()));
        for (std::size_t i = 0; i < itens_.size(); ++i) {
            const auto& it = itens_[i];
            if (!ferros_busca::casa_busca(it.minusc, busca)) continue;
            const Chave k{it.item.ferro, it.item.cidade};
            const auto p = st_.pending_changes.find(k);
            // The third column shows the pending city if there is one, otherwise the stored city,
            // meaning no change.
            auto* linha = new QTreeWidgetItem(QStringList{
                q(it.item.ferro), q(it.item.cidade), q(p == st_.pending_changes.end() ? it.item.cidade : p->second)});
            linha->setTextAlignment(0, Qt::AlignCenter);
            // The index, not the cell text, ties a row to its entry; chave reads it back.
            linha->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
            if (st_.selecionados_set.count(k)) marcar(linha, true);
            linhas.append(linha);
        }
        tabela_->addTopLevelItems(linhas);
        tabela_->setUpdatesEnabled(true);
        // The panel refresh also rewrites the edit field, so a city typed there but not confirmed
        // is lost when the search changes.
        atualizar_painel();
    }

private:
    // Takes the key from the stored entry. The text of the third column may already be the new
    // city, which is not part of the key.
    Chave chave(QTreeWidgetItem* linha) const {
        const auto& i = itens_[linha->data(0, Qt::UserRole).toULongLong()].item;
        return {i.ferro, i.cidade};
    }

    static void marcar(QTreeWidgetItem* linha, bool sim) {
        // An empty brush hands the cell back to its default background; all three columns are
        // painted so that the row reads as one.
        for (int c = 0; c < 3; ++c) linha->setBackground(c, sim ? QBrush(kMarcado) : QBrush());
    }

    QPushButton* botao(QWidget* pai, const char* nome, const QString& t, const char* cor, const char* hover) {
        auto* b = botao_cor(pai, t, cor, hover, {"Arial", 13, true});
        b->setObjectName(nome);
        b->setMinimumHeight(34);
        return b;
    }

    QLineEdit* entrada(const char* nome, const char* dica = nullptr) {
        auto* e = new QLineEdit(this);
        e->setObjectName(nome);
        if (dica) e->setPlaceholderText(dica);
        e->setFont(make_font({"Arial", 13, false}));
        e->setMinimumHeight(30);
        return e;
    }

    void construir() {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(14, 10, 14, 10);
        col->setSpacing(8);

        auto* massa = new QHBoxLayout;
        massa->addWidget(rotulo(this, "Definir cidade para selecionados:", {"Arial", 13, true}));
        aplicar_ = entrada("entrada_aplicar", "Digite cidade para aplicar...");
        massa->addWidget(aplicar_, 1);
        auto* aplicar = botao(this, "btn_aplicar_todos", "APLICAR A TODOS", "#2980b9", "#1f618d");
        massa->addWidget(aplicar);
        col->addLayout(massa);

        auto* barra_busca = new QHBoxLayout;
        barra_busca->addWidget(rotulo(this, "Buscar ferro:", {"Arial", 13, true}));
        busca_ = entrada("entrada_busca");
        barra_busca->addWidget(busca_, 1);
        col->addLayout(barra_busca);

        auto* meio = new QHBoxLayout;
        tabela_ = new QTreeWidget(this);
        tabela_->setObjectName("tabela_ferros");
        tabela_->setColumnCount(3);
        tabela_->setHeaderLabels({"Ferro", "Cidade Atual", "Nova Cidade (Para Salvar)"});
        tabela_->setRootIsDecorated(false);
        tabela_->setUniformRowHeights(true);
        // Marks are drawn by marcar through the background, so the table's own selection is off
        // and cannot show a second, differing choice.
        tabela_->setSelectionMode(QAbstractItemView::NoSelection);
        tabela_->setFocusPolicy(Qt::NoFocus);
        tabela_->setFont(make_font({"Arial", 14, false}));
        tabela_->setColumnWidth(0, 100);
        tabela_->setColumnWidth(1, 250);
        tabela_->setColumnWidth(2, 250);
        tabela_->headerItem()->setTextAlignment(0, Qt::AlignCenter);
        meio->addWidget(tabela_, 3);
        auto* painel = new QVBoxLayout;
        painel->addWidget(rotulo(this, "Itens Selecionados", {"Arial", 13, true}));
        selecionados_ = new QPlainTextEdit(this);
        selecionados_->setObjectName("texto_selecionados");
        selecionados_->setReadOnly(true);
        selecionados_->setFont(make_font({"Arial", 12, false}));
        painel->addWidget(selecionados_, 1);
        meio->addLayout(painel, 1);
        col->addLayout(meio, 1);

        auto* edicao = new QHBoxLayout;
        rotulo_edicao_ = rotulo(this, "Selecione um item para editar", {"Arial", 12, true});
        rotulo_edicao_->setObjectName("rotulo_edicao");
        rotulo_edicao_->setFixedWidth(300);
        rotulo_edicao_->setWordWrap(true);
        edicao->addWidget(rotulo_edicao_);
        edicao_ = entrada("entrada_edicao");
        edicao->addWidget(edicao_, 1);
        confirmar_ = botao(this, "btn_confirmar_mudanca", "Confirmar Mudança", "#27ae60", "#1e8449");
        confirmar_->setFixedWidth(150);
        // Stays disabled until atualizar_painel finds exactly one mark.
        confirmar_->setEnabled(false);
        edicao->addWidget(confirmar_);
        col->addLayout(edicao);

        status_ = rotulo(this, "0 itens selecionados", {"Arial", 12, false}, "#2c3e50");
        status_->setObjectName("status_selecao");
        col->addWidget(status_);

        auto* rodape = new QHBoxLayout;
        auto* apagar = botao(this, "btn_apagar_selecionados", "APAGAR SELECIONADOS", "#c0392b", "#922b21");
        auto* salvar = botao(this, "btn_salvar_alteracoes", "SALVAR ALTERAÇÕES", "#27ae60", "#1e8449");
        auto* fechar = botao(this, "btn_fechar", "FECHAR", "#7f8c8d", "#616a6b");
        rodape->addWidget(apagar);
        rodape->addStretch(1);
        rodape->addWidget(salvar);
        rodape->addWidget(fechar);
        col->addLayout(rodape);

        setup_autocomplete(aplicar_, opcoes_municipios(), this);
        setup_autocomplete(edicao_, opcoes_municipios(), this);

        connect(busca_, &QLineEdit::textChanged, this, [this] { listar(); });
        connect(tabela_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* linha) { alternar(linha); });
        connect(aplicar, &QPushButton::clicked, this, [this] { aplicar_a_todos(); });
        connect(confirmar_, &QPushButton::clicked, this, [this] { confirmar_mudanca(); });
        // The local button variables salvar and apagar hide the methods of the same name here,
        // hence the explicit this.
        connect(salvar, &QPushButton::clicked, this, [this] { this->salvar(); });
        connect(apagar, &QPushButton::clicked, this, [this] { this->apagar(); });
        // Closing also deletes the dialog, because of WA_DeleteOnClose; pending changes that were
        // not saved go unasked.
        connect(fechar, &QPushButton::clicked, this, &QDialog::close);
        _sem_botao_padrao(this);
    }

    // Flips the key in the set first and paints afterwards, so the set decides and the colours
    // follow.
    void alternar(QTreeWidgetItem* linha) {
        if (!linha) return;
        const Chave k = chave(linha);
        const bool agora = !st_.selecionados_set.count(k);
        if (agora) st_.selecionados_set.insert(k);
        else st_.selecionados_set.erase(k);
        // Every listed row of the same key shows the same mark.
        for (int i = 0; i < tabela_->topLevelItemCount(); ++i) {
            auto* l = tabela_->topLevelItem(i);
            // Comparing pointers first spares building the key of the clicked row again.
            if (l == linha || chave(l) == k) marcar(l, agora);
        }
        atualizar_painel();
    }

    std::string cidade_pendente(const Chave& k) const {
        const auto p = st_.pending_changes.find(k);
        return p == st_.pending_changes.end() ? k.second : p->second;
    }

    // Brings panel, status line and edit field in line with the marks. There are three cases:
    // none, exactly one, which can be edited here, and several, which only the bulk field can
    // change.
    void atualizar_painel() {
        const auto& sel = st_.selecionados_set;
        if (sel.empty()) {
            selecionados_->setPlainText("Nenhum selecionado.");
            status_->setText("Nenhum item selecionado");
            rotulo_edicao_->setText("Selecione um item para editar");
            edicao_->clear();
            confirmar_->setEnabled(false);
            return;
        }
        QStringList linhas;
        int n = 0;
        for (const auto& [ferro, cidade] : sel) {
            // The loop stops on meeting entry 51: with 53 marks it lists 50 lines and the tail
            // line says 3 more. With exactly 50 there is no tail.
            if (n++ == kLinhasPainel) break;
            linhas << q("Ferro " + ferro + " (" + cidade + ")");
        }
        if (sel.size() > kLinhasPainel)
            linhas << q("... e mais " + std::to_string(sel.size() - kLinhasPainel) + " itens.");
        selecionados_->setPlainText(linhas.join('\n'));
        status_->setText(q(std::to_string(sel.size()) + " itens selecionados"));
        if (sel.size() == 1) {
            const Chave& k = *sel.begin();
            rotulo_edicao_->setText(q("Editar Ferro " + k.first + " (Origem: " + k.second + ")"));
            // Starts from the pending city, so a second edit goes on from the first and not from
            // the stored value.
            edicao_->setText(q(cidade_pendente(k)));
            confirmar_->setEnabled(true);
        } else {
            rotulo_edicao_->setText("Múltiplos itens selecionados - Use 'Ação em Massa' acima");
            edicao_->clear();
            confirmar_->setEnabled(false);
        }
    }

    void aplicar_a_todos() {
        const std::string cidade = text::trim(aplicar_->text().toStdString());
        if (cidade.empty()) return;
        if (st_.selecionados_set.empty()) {
            QMessageBox::information(this, "Aviso", "Selecione itens na lista abaixo primeiro.");
            return;
        }
        // Works on the listed rows, so a marked brand hidden by the search keeps the city it had.
        // Cells and pending changes are set together because the table is not rebuilt here.
        for (int i = 0; i < tabela_->topLevelItemCount(); ++i) {
            auto* l = tabela_->topLevelItem(i);
            const Chave k = chave(l);
            if (!st_.selecionados_set.count(k)) continue;
            l->setText(2, q(cidade));
            pendente(st_, k, cidade);
        }
        // With a single mark this puts the new city into the edit field too.
        atualizar_painel();
        QMessageBox::information(this, "Sucesso",
                                 q("Cidade '" + cidade + "' aplicada aos itens selecionados (pendente de salvar)."));
    }

    // Needs exactly one mark, the same rule that enables the button. A blank city is ignored, so a
    // pending city cannot be emptied.
    void confirmar_mudanca() {
        if (st_.selecionados_set.size() != 1) return;
        const std::string cidade = text::trim(edicao_->text().toStdString());
        if (cidade.empty()) return;
        const Chave k = *st_.selecionados_set.begin();
        for (int i = 0; i < tabela_->topLevelItemCount(); ++i) {
            auto* l = tabela_->topLevelItem(i);
            if (chave(l) == k) l->setText(2, q(cidade));
        }
        // Recorded outside the loop, so the change counts even if the search currently hides the
        // marked brand.
        pendente(st_, k, cidade);
        atualizar_painel();
    }

    void salvar() {
        if (st_.pending_changes.empty()) {
            QMessageBox::information(this, "Info", "Nenhuma alteração foi feita.");
            return;
        }
        std::vector<ferros_cidade::Alteracao> alteracoes;
        for (const auto& k : st_.ordem_pendentes) {
            const std::string& nova = st_.pending_changes.at(k);
            // A brand moved from A to B and back to A is still pending but needs no move, and is
            // left out. The comparison is exact, so a difference in case alone counts as a change.
            if (nova != k.second) alteracoes.push_back({k.first, k.second, nova});
        }
        if (alteracoes.empty()) {
            QMessageBox::information(this, "Info", "Nenhuma alteração real detectada.");
            return;
        }
        // On success this closes the dialog, so nothing of it is used afterwards. On failure the
        // pending changes are still there for another try.
        salvar_lote_ferros(w_, alteracoes, tree_main_, this);
    }

    // Deletes the marked brands that are listed now; marks hidden by the search are neither
    // counted in the question nor removed.
    void apagar() {
        std::vector<Chave> linhas;
        // One entry per row, not per key: two rows with the same brand and city give two entries
        // and so two removals.
        for (int i = 0; i < tabela_->topLevelItemCount(); ++i) {
            const Chave k = chave(tabela_->topLevelItem(i));
            if (st_.selecionados_set.count(k)) linhas.push_back(k);
        }
        if (linhas.empty()) {
            QMessageBox::information(this, "Aviso", "Selecione itens para apagar.");
            return;
        }
        const auto resposta = QMessageBox::question(
            this, "Confirmar",
            q("Tem certeza que deseja APAGAR os " + std::to_string(linhas.size()) + " itens selecionados?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (resposta != QMessageBox::Yes) return;
        // One flag per entry of linhas, in the same order, filled while the register is updated
        // and read after the write has succeeded.
        std::vector<char> apagado(linhas.size(), 0);
        const auto path = get_json_path(w_);
        const OpResult r = ferros_cidade::atualizar(
            path,
            [&](Json& dados) {
                for (std::size_t i = 0; i < linhas.size(); ++i)
                    apagado[i] = ferros_cidade::apagar_do_lote(dados, linhas[i].first, linhas[i].second);
                return true;
            },
            false);
        // Leaves before itens_ and the marks are touched, so a failed delete changes nothing in
        // the window.
        if (!r) {
            QMessageBox::critical(this, "Erro", q("Erro ao apagar: " + r.message));
            return;
        }
        db_server_sync::enviar_ferros_cidade_para_servidor_async(path);
        // One listed row goes per brand actually removed; a row whose brand was
        // not found (gone meanwhile) stays.
        std::map<Chave, int> removidos;
        // Counts removals per key: if two equal rows were asked for and only one was found, the
        // count is 1 and one of them stays listed.
        for (std::size_t i = 0; i < linhas.size(); ++i)
            if (apagado[i]) ++removidos[linhas[i]];
        std::vector<ItemLista> restantes;
        restantes.reserve(itens_.size());
        for (auto& it : itens_) {
            const Chave k{it.item.ferro, it.item.cidade};
            auto p = removidos.find(k);
            // The count goes down with each entry dropped, so of three equal entries with a count
            // of 2 the third is kept. The search test is the one listar used, which limits the
            // drop to entries that were listed.
            if (p != removidos.end() && p->second > 0 && ferros_busca::casa_busca(it.minusc, busca_atual())) {
                --p->second;
                continue;
            }
            restantes.push_back(std::move(it));
        }
        itens_ = std::move(restantes);
        // Only marks of removed brands go; one that was not found stays marked and visible.
        for (std::size_t i = 0; i < linhas.size(); ++i)
            if (apagado[i]) st_.selecionados_set.erase(linhas[i]);
        // The old rows still hold indexes into the replaced itens_, so the table must be rebuilt
        // before a click reads one.
        listar();
        if (tree_main_) carregar_dados_tree_ferros(w_, tree_main_);
    }

    // Has to normalise the text just as listar does, or apagar would judge entries by another
    // search than the one on screen.
    std::string busca_atual() const { return text::lower(text::trim(busca_->text().toStdString())); }

    MainWindow& w_;
    SelecionarFerrosState& st_;
    // The register window may be closed while this one is open; the QPointer is then null and the
    // reload is skipped.
    QPointer<QTreeWidget> tree_main_;
    // Entries as read from the file, matching the search or not; changed by carregar and apagar
    // only.
    std::vector<ItemLista> itens_;
    QLineEdit* aplicar_ = nullptr;
    QLineEdit* busca_ = nullptr;
    QTreeWidget* tabela_ = nullptr;
    QPlainTextEdit* selecionados_ = nullptr;
    QLabel* rotulo_edicao_ = nullptr;
    QLineEdit* edicao_ = nullptr;
    QPushButton* confirmar_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace

QDialog* abrir_selecionar_ferros(MainWindow& w, QTreeWidget* tree_main, QWidget* parent_window) {
    auto* dlg = new SelecionarFerros(w, tree_main, parent_window ? parent_window : w.janela_principal.data());
    mostrar_janela(dlg);
    // Loaded after the window is shown, so an error box from the read appears over a visible
    // parent.
    dlg->carregar();
    return dlg;
}

void salvar_lote_ferros(MainWindow& w, const std::vector<ferros_cidade::Alteracao>& alteracoes, QTreeWidget* tree,
                        QWidget* top) {
    // Watches the tree from here on, because it may be deleted before the reload and the notice
    // below.
    QPointer<QTreeWidget> arvore(tree);
    QWidget* pai = top ? top : (tree ? tree->window() : w.janela_principal.data());
    int movidos = 0;
    const auto path = get_json_path(w);
    const OpResult r = ferros_cidade::atualizar(
        path,
        [&](Json& dados) {
            // Filled inside the update but reported only once the write has succeeded.
            movidos = ferros_cidade::mover_lote(dados, alteracoes);
            return true;
        },
        false);
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao salvar lote: " + r.message));
        return;
    }
    db_server_sync::enviar_ferros_cidade_para_servidor_async(path);
    // The notice gets the tree's window as parent, not top, which is closed on the next line and
    // deletes itself.
    QWidget* aviso = arvore ? arvore->window() : w.janela_principal.data();
    if (top) top->close();
    if (arvore) carregar_dados_tree_ferros(w, arvore);
    QMessageBox::information(aviso, "Sucesso", q(std::to_string(movidos) + " ferros movidos com sucesso!"));
}

// Gives the live set, which changes with each click in the window; copy it if a fixed list is
// needed.
const std::set<std::pair<std::string, std::string>>& ferros_selecionados(MainWindow& w) {
    return w.feature_state<SelecionarFerrosState>().selecionados_set;
}

}  // namespace ui
