// The tab "FORM. SUBIDA" of the settings popup: the pig lift sheet's columns
// as a list to tick and drag into order, the rename, create and delete
// dialogs, a live preview of the printed heading, and the save into the
// company's PDF header configuration. Every edit stays in the tab until
// "SALVAR CONFIGURAÇÕES".

#include <QAbstractItemView>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "core/text/text_utils.hpp"
#include "documents/config_header.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/options/ui_ops_opcoes.hpp"

namespace ui {

namespace {

// Edits a private copy of the column list: campos_ is the state, and the row widgets and the
// preview table are drawn from it. Ticks change it through definir_ativo, mouse events on a row
// pass through iniciar_arraste, mover_arraste and soltar, in that order, and the three dialogs
// change it from their buttons. Whatever changes the order, number or titles of the fields must
// call redesenhar, since each row keeps the index it was created with; a tick needs only
// redesenhar_previa. Only salvar writes to the configuration, and on success it closes the popup.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

constexpr const char* kCorArrastada = "#90EE90";
constexpr const char* kCorAlvo = "#E6FFE6";
constexpr const char* kCorLinhaAlvo = "#32CD32";
// The list asks for 260 pixels and gives up room first when the popup is
// small; the preview keeps its six rows.
constexpr int kAlturaLista = 260;
constexpr int kAlturaListaMinima = 140;
constexpr int kAlturaLinhaPrevia = 24;
constexpr int kLarguraColunaPrevia = 120;
// Sets only the height of the preview: at most one row is filled, the rest stays blank.
constexpr int kLinhasPrevia = 6;

class AbaSubida;

// One field of the list: the drag handle and the check box with its title.
class LinhaCampo : public QFrame {
public:
    LinhaCampo(AbaSubida& aba, int indice, const CampoSubida& campo, QWidget* parent);
    // nullptr takes the colour away. The selector names this very frame, so the style doesn't
    // spread to the widgets inside it; it therefore relies on the object name set by the
    // constructor.
    void colorir(const char* cor) {
        setStyleSheet(cor ? QStringLiteral("QFrame#%1 { background: %2; border-radius: 4px; }").arg(objectName(), cor)
                          : QString());
    }

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    AbaSubida& aba_;
    int indice_;
};

// A small window kept above the settings popup, forgotten when closed.
QDialog* janela_filha(QWidget* popup, const char* nome, const char* titulo, int largura, int altura) {
    return janela_popup(popup, nome, titulo, largura, altura);
}

// After each redesenhar, position i in campos_ and in linhas_ is the same field. The main window
// and the popup are held by reference and pointer, so both must outlive the tab's use of them.
class AbaSubida : public QWidget {
public:
    AbaSubida(MainWindow& w, QDialog* popup, std::vector<CampoSubida> campos)
        : QWidget(popup), w_(w), popup_(popup), campos_(std::move(campos)) {
        setObjectName("aba_form_subida");
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(12, 12, 12, 12);
        col->setSpacing(8);
        col->addWidget(rotulo(this, "Configurar Campos: FORM. SUBIDA", {"Arial", 20, true}));
        auto* dica = rotulo(this,
                            "Marque/desmarque os campos e arraste para mudar a ordem. A prévia abaixo reflete em "
                            "tempo real.",
                            {"Arial", 15, false}, "gray");
        dica->setWordWrap(true);
        col->addWidget(dica);

        lista_ = lista_rolavel(this, "lista_campos_subida");
        lista_.area->setMinimumHeight(kAlturaListaMinima);
        lista_.area->setMaximumHeight(kAlturaLista);
        lista_.linhas->setSpacing(2);
        col->addWidget(lista_.area, 1);
        // A child of the list's content but not added to its layout, so mover_arraste can place it
        // freely between the rows.
        marca_alvo_ = new QFrame(lista_.conteudo);
        marca_alvo_->setObjectName("marca_alvo");
        marca_alvo_->setStyleSheet(QStringLiteral("background: %1;").arg(kCorLinhaAlvo));
        marca_alvo_->hide();

        col->addWidget(rotulo(this, "Prévia do PDF (cabeçalho e uma linha exemplo):", {"Arial", 16, true}));
        previa_ = new QTableWidget(this);
        previa_->setObjectName("previa_subida");
        previa_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        previa_->setSelectionMode(QAbstractItemView::NoSelection);
        previa_->verticalHeader()->hide();
        previa_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        previa_->horizontalHeader()->setMinimumSectionSize(kLarguraColunaPrevia);
        previa_->horizontalHeader()->setDefaultSectionSize(kLarguraColunaPrevia);
        // Columns share the width, but none gets narrower than kLarguraColunaPrevia: six columns
        // need at least 720 pixels.
        previa_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        previa_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
        previa_->setStyleSheet("QTableWidget { background: #FFFFFF; border: 1px solid #C8C8C8; }"
                               "QHeaderView::section { background: #DCDAD5; color: #000000; border: none; "
                               "border-right: 1px solid #BAB5AB; border-bottom: 1px solid #9E9A91; padding: 4px; "
                               "font-weight: bold; }");
        previa_->verticalHeader()->setDefaultSectionSize(kAlturaLinhaPrevia);
        previa_->horizontalHeader()->setFixedHeight(kAlturaLinhaPrevia + 6);
        // Six rows, the heading and the frame: 24 * 6 + 30 = 174 pixels plus both frame edges. The
        // 6 extra pixels must match the heading height set in the line above.
        previa_->setFixedHeight(kAlturaLinhaPrevia * kLinhasPrevia + kAlturaLinhaPrevia + 6 + 2 * previa_->frameWidth());
        col->addWidget(previa_);

        auto* botoes = new QHBoxLayout;
        botoes->setSpacing(8);
        auto botao = [&](const char* texto, const char* nome, const char* cor, const char* hover) {
            auto* b = botao_cor(this, texto, cor, hover, {"Arial", 13, true});
            b->setObjectName(nome);
            b->setFixedHeight(36);
            botoes->addWidget(b);
            return b;
        };
        connect(botao("MODIFICAR NOME", "btn_modificar_nome", "#3B8ED0", "#36719F"), &QPushButton::clicked, this,
                [this] { abrir_renomear(); });
        connect(botao("CRIAR CAMPO", "btn_criar_campo", "#3B8ED0", "#36719F"), &QPushButton::clicked, this,
                [this] { abrir_criar(); });
        connect(botao("EXCLUIR CAMPO", "btn_excluir_campo", "#C62828", "#8E1B1B"), &QPushButton::clicked, this,
                [this] { abrir_excluir(); });
        botoes->addStretch(1);
        connect(botao("SALVAR CONFIGURAÇÕES", "btn_salvar_configuracoes", "green", "#006400"), &QPushButton::clicked,
                this, [this] { salvar(); });
        col->addLayout(botoes);

        redesenhar();
    }

    const std::vector<CampoSubida>& campos() const { return campos_; }

    // Called from a check box's own signal: only the preview is drawn again, as rebuilding the
    // rows would replace the box that is still sending. An index outside the list is ignored.
    void definir_ativo(int indice, bool ativo) {
        if (indice < 0 || indice >= static_cast<int>(campos_.size())) return;
        campos_[indice].ativo = ativo;
        redesenhar_previa();
    }

    // ---- drag to reorder ----
    void iniciar_arraste(int indice) {
        arrastando_ = indice;
        // -1 means that no move has set a target yet; soltar then works it out itself.
        alvo_ = -1;
        if (auto* l = linha(indice)) l->colorir(kCorArrastada);
    }
    void mover_arraste(int y_global) {
        if (arrastando_ < 0) return;
        const int alvo = alvo_para(y_global);
        if (alvo == alvo_) return;
        // The old target loses its colour unless it is the dragged row, which keeps its own until
        // the drop.
        if (alvo_ >= 0 && alvo_ != arrastando_)
            if (auto* l = linha(alvo_)) l->colorir(nullptr);
        alvo_ = alvo;
        if (auto* l = linha(alvo_)) {
            if (alvo_ != arrastando_) l->colorir(kCorAlvo);
            // Fills the gap of 2 pixels above the target row: a row at y = 34 puts the line at 32,
            // and a row at the very top keeps it at 0.
            marca_alvo_->setGeometry(0, std::max(0, l->y() - 2), lista_.conteudo->width(), 2);
            marca_alvo_->show();
            // Rows are made after the marker and would otherwise lie over it.
            marca_alvo_->raise();
        }
    }
    void soltar(int y_global) {
        if (arrastando_ < 0) return;
        const int de = arrastando_;
        // Released without any move before: the target still has to be worked out from the
        // pointer.
        const int alvo = alvo_ >= 0 ? alvo_ : alvo_para(y_global);
        arrastando_ = alvo_ = -1;
        marca_alvo_->hide();
        if (alvo >= 0 && alvo != de) {
            mover_campo(campos_, de, alvo);
            redesenhar();
        } else {
            for (auto* l : linhas_) l->colorir(nullptr);
        }
    }

private:
    // Answers nullptr outside the list, so a target of -1 needs no check of its own before the
    // call.
    LinhaCampo* linha(int i) const {
        return i >= 0 && i < static_cast<int>(linhas_.size()) ? linhas_[i] : nullptr;
    }

    // Measures the rows in screen coordinates, the ones the mouse handlers pass on, and does so
    // afresh on each call, so the scroll position of the list is already included.
    int alvo_para(int y_global) const {
        std::vector<FaixaLinha> faixas;
        for (auto* l : linhas_) faixas.push_back({l->mapToGlobal(QPoint(0, 0)).y(), l->height()});
        return alvo_arraste(y_global, faixas);
    }

    // Discards the rows and makes them anew from campos_, because a row's index, object name and
    // title are set only in its constructor. linhas_ is cleared along with the layout, as its
    // pointers would otherwise lead to discarded widgets.
    void redesenhar() {
        marca_alvo_->hide();
        esvaziar_layout(lista_.linhas);
        linhas_.clear();
        for (int i = 0; i < static_cast<int>(campos_.size()); ++i) {
            auto* l = new LinhaCampo(*this, i, campos_[i], lista_.conteudo);
            lista_.linhas->addWidget(l);
            linhas_.push_back(l);
        }
        lista_.linhas->addStretch(1);
        redesenhar_previa();
    }

    void redesenhar_previa() {
        // Empties the cells and headings but keeps the table's size, hence the counts set below.
        previa_->clear();
        QStringList titulos;
        std::vector<std::string> valores;
        for (const auto& c : campos_) {
            if (!c.ativo) continue;
            titulos << q(c.titulo.empty() ? c.id : c.titulo);
            valores.push_back(amostra_campo(c.id));
        }
        // The counts come before the labels and the items: headings are given only to columns that
        // exist, and setItem needs a valid cell. With no active field the table has neither
        // columns nor rows.
        previa_->setColumnCount(titulos.size());
        previa_->setRowCount(titulos.isEmpty() ? 0 : 1);
        previa_->setHorizontalHeaderLabels(titulos);
        for (int i = 0; i < static_cast<int>(valores.size()); ++i) {
            auto* item = new QTableWidgetItem(q(valores[i]));
            item->setTextAlignment(Qt::AlignCenter);
            previa_->setItem(0, i, item);
        }
    }

    // ---- the three dialogs ----

    void abrir_renomear() {
        auto* dlg = janela_filha(popup_, "dlg_modificar_nome", "Modificar Nome dos Campos", 480, 540);
        auto* col = new QVBoxLayout(dlg);
        col->setContentsMargins(14, 14, 14, 14);
        auto lista = lista_rolavel(dlg, "lista_renomear");
        // The ids as they were when the dialog opened: a title goes only to the
        // field still standing at its place with its id (another dialog may
        // have created or deleted fields meanwhile).
        auto entradas = std::make_shared<std::vector<std::pair<std::string, QLineEdit*>>>();
        for (const auto& c : campos_) {
            auto* linha = new QHBoxLayout;
            auto* id = rotulo(lista.conteudo, q("ID: " + c.id), {"Arial", 13, true});
            id->setFixedWidth(160);
            auto* entrada = new QLineEdit(q(c.titulo.empty() ? c.id : c.titulo), lista.conteudo);
            entrada->setObjectName(q("titulo_" + c.id));
            entrada->setFixedSize(240, 32);
            entrada->setFont(make_font({"Arial", 13, false}));
            linha->addWidget(id);
            linha->addWidget(entrada);
            linha->addStretch(1);
            lista.linhas->addLayout(linha);
            entradas->emplace_back(c.id, entrada);
        }
        lista.linhas->addStretch(1);
        col->addWidget(lista.area, 1);
        auto* salvar = botao_cor(dlg, "SALVAR", "green", "#006400", {"Arial", 14, true});
        salvar->setObjectName("btn_salvar");
        salvar->setFixedSize(140, 36);
        connect(salvar, &QPushButton::clicked, dlg, [this, dlg, entradas] {
            // Opened on [A, B, C] with A deleted meanwhile, the list is [B, C]: at 0 and 1 the ids
            // differ, so no title is written, and the size test stops before the old third entry.
            for (std::size_t i = 0; i < entradas->size() && i < campos_.size(); ++i) {
                const auto& [id, entrada] = (*entradas)[i];
                if (campos_[i].id != id) continue;
                const std::string titulo = text::trim(s(entrada->text()));
                campos_[i].titulo = titulo.empty() ? id : titulo;
            }
            redesenhar();
            dlg->close();
        });
        col->addWidget(salvar, 0, Qt::AlignHCenter);
        mostrar_janela(dlg);
    }

    void abrir_criar() {
        auto* dlg = janela_filha(popup_, "dlg_criar_campo", "Criar Campo", 380, 260);
        auto* col = new QVBoxLayout(dlg);
        col->setContentsMargins(16, 14, 16, 14);
        col->setSpacing(6);
        col->addWidget(rotulo(dlg, "ID do Campo (interno):", {"Arial", 14, false}));
        auto* id = new QLineEdit(dlg);
        id->setObjectName("entrada_id");
        id->setFixedHeight(32);
        col->addWidget(id);
        col->addWidget(rotulo(dlg, "Nome exibido (título):", {"Arial", 14, false}));
        auto* titulo = new QLineEdit(dlg);
        titulo->setObjectName("entrada_titulo");
        titulo->setFixedHeight(32);
        col->addWidget(titulo);
        auto* ativo = new CaixaMarcacao("Ativo", dlg);
        ativo->setObjectName("caixa_ativo");
        ativo->setFont(make_font({"Arial", 14, false}));
        ativo->setChecked(true);
        col->addWidget(ativo);
        auto* criar = botao_cor(dlg, "CRIAR", "green", "#006400", {"Arial", 14, true});
        criar->setObjectName("btn_criar");
        criar->setFixedSize(140, 36);
        connect(criar, &QPushButton::clicked, dlg, [this, dlg, id, titulo, ativo] {
            // Capitals turn a typed "curral" into the id that amostra_campo knows.
            const std::string novo = text::upper(text::trim(s(id->text())));
            if (novo.empty()) {
                QMessageBox::warning(dlg, "Aviso", "Informe um ID para o campo.");
                return;
            }
            const std::string nome = text::trim(s(titulo->text()));
            // The new field becomes the last column; dragging moves it from there.
            campos_.push_back({novo, nome.empty() ? novo : nome, ativo->isChecked()});
            redesenhar();
            dlg->close();
        });
        col->addWidget(criar, 0, Qt::AlignHCenter);
        mostrar_janela(dlg);
    }

    void abrir_excluir() {
        auto* dlg = janela_filha(popup_, "dlg_excluir_campo", "Excluir Campo", 380, 420);
        auto* col = new QVBoxLayout(dlg);
        col->setContentsMargins(16, 14, 16, 14);
        col->addWidget(rotulo(dlg, "Selecione campos para excluir:", {"Arial", 14, false}));
        auto* lista = new QListWidget(dlg);
        lista->setObjectName("lista_excluir");
        lista->setSelectionMode(QAbstractItemView::MultiSelection);
        lista->setFont(make_font({"Arial", 13, false}));
        // Row i of the list widget is entry i here, so a selected row can be checked against the
        // id it stood for.
        auto ids = std::make_shared<std::vector<std::string>>();
        for (const auto& c : campos_) {
            lista->addItem(q((c.titulo.empty() ? c.id : c.titulo) + "  (ID: " + c.id + ")"));
            ids->push_back(c.id);
        }
        col->addWidget(lista, 1);
        auto* excluir = botao_cor(dlg, "EXCLUIR", "#C62828", "#8E1B1B", {"Arial", 14, true});
        excluir->setObjectName("btn_excluir");
        excluir->setFixedSize(140, 36);
        connect(excluir, &QPushButton::clicked, dlg, [this, dlg, lista, ids] {
            std::vector<int> posicoes;
            for (const auto& indice : lista->selectionModel()->selectedRows()) posicoes.push_back(indice.row());
            if (!posicoes.empty()) {
                // From the highest position down, so the lower ones stay right: with 1 and 3
                // chosen in [A, B, C, D], D goes first, then B, leaving [A, C]. Going up, D would
                // have moved to 2 before its turn.
                std::sort(posicoes.rbegin(), posicoes.rend());
                // A position past the end, or now holding another id, is skipped, as the list may
                // have changed since the dialog opened.
                for (int p : posicoes)
                    if (p < static_cast<int>(campos_.size()) && campos_[p].id == (*ids)[p])
                        campos_.erase(campos_.begin() + p);
                redesenhar();
            }
            dlg->close();
        });
        col->addWidget(excluir, 0, Qt::AlignHCenter);
        mostrar_janela(dlg);
    }

    // ---- saving ----

    void salvar() {
        // Read again now: header changes saved elsewhere while the popup was
        // open are kept, only the pig lift columns change.
        Json cfg = config::load_header_config();
        // Replaces this one key; the other settings just read go back as they are.
        cfg["formulario_subida_fields"] = campos_subida_json(campos_);
        const config::HeaderSaveResult r = config::save_header_config(cfg);
        if (!r.ok) {
            QMessageBox::critical(popup_, "Erro",
                                  q(r.error.empty() ? std::string("Não foi possível salvar as configurações.") : r.error));
            // The popup stays open with the edits in place, so saving can be tried again.
            return;
        }
        // The main window takes the header the save answered, not the one sent to it.
        w_.header_config = r.header;
        QMessageBox::information(popup_, "Sucesso", "Configurações salvas com sucesso!");
        // Kept as the last step: the popup deletes itself when closed, and this tab goes with it.
        popup_->close();
    }

    MainWindow& w_;
    QDialog* popup_;
    std::vector<CampoSubida> campos_;
    ListaRolavel lista_;
    QFrame* marca_alvo_ = nullptr;
    QTableWidget* previa_ = nullptr;
    std::vector<LinhaCampo*> linhas_;
    // Index of the row being dragged, -1 when there is none.
    int arrastando_ = -1;
    // Index of the current target row, -1 before the first move and after the drop.
    int alvo_ = -1;
};

LinhaCampo::LinhaCampo(AbaSubida& aba, int indice, const CampoSubida& campo, QWidget* parent)
    : QFrame(parent), aba_(aba), indice_(indice) {
    // colorir builds its style selector from this name, so it has to be unique among the rows.
    setObjectName(QStringLiteral("linha_campo_%1").arg(indice));
    setCursor(Qt::OpenHandCursor);
    auto* linha = new QHBoxLayout(this);
    linha->setContentsMargins(4, 2, 4, 2);
    linha->setSpacing(8);
    auto* alca = rotulo(this, "↕", {"Arial", 20, false}, "#555555");
    alca->setObjectName("alca");
    alca->setFixedWidth(20);
    alca->setAlignment(Qt::AlignCenter);
    linha->addWidget(alca);
    auto* caixa = new CaixaMarcacao(q(campo.titulo.empty() ? campo.id : campo.titulo), this);
    caixa->setObjectName("caixa");
    caixa->setFont(make_font({"Arial", 15, false}));
    // Set before the connection below, so the starting state isn't reported as a change.
    caixa->setChecked(campo.ativo);
    QObject::connect(caixa, &QCheckBox::toggled, this, [this](bool on) { aba_.definir_ativo(indice_, on); });
    linha->addWidget(caixa);
    linha->addStretch(1);
}

// Qt keeps sending moves and the release to the row that took the press, even over other rows, so
// the whole drag runs through this one widget. Accepting the event keeps it from the parent
// widgets.
void LinhaCampo::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) aba_.iniciar_arraste(indice_);
    e->accept();
}

void LinhaCampo::mouseMoveEvent(QMouseEvent* e) {
    // Screen coordinates, as the pointer may be over another row and alvo_para measures in the
    // same system.
    aba_.mover_arraste(static_cast<int>(e->globalPosition().y()));
    e->accept();
}

void LinhaCampo::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) aba_.soltar(static_cast<int>(e->globalPosition().y()));
    e->accept();
}

}  // namespace

// Gives the rest of the program the tab as a plain QWidget, as AbaSubida is local to this file. It
// starts as a child of the popup and moves under the tab widget when added there.
QWidget* criar_aba_form_subida(MainWindow& w, QDialog* popup, std::vector<CampoSubida> campos) {
    return new AbaSubida(w, popup, std::move(campos));
}

}  // namespace ui
