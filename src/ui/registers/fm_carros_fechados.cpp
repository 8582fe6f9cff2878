/*
 * Shows a dialog with the closed brands of one species and lets the user add or remove them. The
 * chosen species lives in the main window's feature state, where the radio buttons write it and
 * the add and remove actions read it. A change is applied through ferros_fechados::atualizar, and
 * if that succeeds it is sent to the server and the list is filled again from the file. The rows
 * are thus never edited in place: the file is the source and the tree only a view of it.
 */
#include "ui/registers/fm_carros_fechados.hpp"

#include <QButtonGroup>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/registers/ferros_fechados_store.hpp"
#include "sync/cloud_link.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/main_window.hpp"
#include "ui/options/especies_source.hpp"
#include "ui/registers/fm_ferros.hpp"

namespace ui {

namespace {

auto log() { return logging_config::get_logger("ferros_fechados"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// Each brand row keeps its brand and species under these roles, so removal reads the pair back
// without parsing the label.
constexpr int kFerro = Qt::UserRole;
constexpr int kEspecie = Qt::UserRole + 1;

struct CarrosFechadosState {
    std::optional<std::string> especie;  // carros_fechados_species_var: nothing until the window opens
};

std::filesystem::path arquivo() { return config::get_company_ferros_fechados_path(); }

// After every write: the file to the hosted server, then the full push.
void enviar_fechados(const std::filesystem::path& path) {
    // The two sends have separate try blocks, so an exception from the first still lets the second
    // start. Failures are only logged because the local file has already been written by then, and
    // the user's change stands.
    try {
        db_server_sync::enviar_ferros_fechados_para_servidor_async(path);
    } catch (const std::exception& e) {
        log()->warn("Erro ao enviar ferros fechados: {}", e.what());
    }
    try {
        db_server_sync::enviar_ambas_especies_async();
    } catch (const std::exception& e) {
        log()->warn("Erro ao iniciar envio completo: {}", e.what());
    }
}

// Sets no kFerro data on the row. A selected message row therefore reads back as an empty brand,
// and remover_ferro_fechado stops there.
void linha_explicativa(QTreeWidget* tree, const QString& texto) {
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{texto}));
}

// The result is never empty: names are trimmed, blank ones dropped, and two default species stand
// in when nothing is left. The window depends on this, since it calls front() without a check.
std::vector<std::string> especies_oferecidas() {
    std::vector<std::string> out;
    for (const auto& e : load_species_list()) {
        std::string t = text::trim(e);
        if (!t.empty()) out.push_back(std::move(t));
    }
    if (out.empty()) out = {"Bovino", "Suíno"};
    return out;
}

// Centred over the main window, kept on the screen.
void centrar_sobre(QWidget* janela, QWidget* principal, int largura, int altura) {
    if (!principal) return;
    const QRect g = principal->frameGeometry();
    QRect tela(0, 0, 1366, 768);
    if (QScreen* s = principal->screen()) tela = s->geometry();
    // Centres with the requested size: a main window at x = 200 and 1000 wide gives a 640 wide
    // dialog x = 200 + 360 / 2 = 380.
    int x = std::max(0, g.x() + (g.width() - largura) / 2);
    int y = std::max(0, g.y() + (g.height() - altura) / 2);
    // The clamp uses the dialog's actual size. The inner max keeps the upper bound from going
    // below 0 when the dialog is larger than the screen, since std::clamp requires ordered bounds.
    x = std::clamp(x, 0, std::max(0, tela.width() - janela->width()));
    y = std::clamp(y, 0, std::max(0, tela.height() - janela->height()));
    janela->move(x, y);
}

}  // namespace

std::string carros_fechados_especie(MainWindow& w) {
    return w.feature_state<CarrosFechadosState>().especie.value_or("Bovino");
}

// Three outcomes leave a message row in place of brands: a read error, a file that does not exist
// yet, and a file with no entry for this species. A null tree is accepted because the window's
// handlers pass a QPointer that may have gone null.
void carregar_carros_fechados_ferros(MainWindow&, QTreeWidget* tree, const std::string& species) {
    if (!tree) return;
    // Cleared before reading, so a failed read does not leave the previous species' rows beside
    // the error message.
    tree->clear();
    const auto path = arquivo();
    const auto l = ferros_fechados::ler(path);
    if (!l.ok) {
        log()->warn("Erro ao carregar ferros fechados: {}", l.erro);
        linha_explicativa(tree, q("Erro ao carregar dados: " + l.erro));
        return;
    }
    if (!l.existe) {
        linha_explicativa(tree, "Nenhum ferro fechado encontrado.");
        return;
    }
    const auto da_especie = ferros_fechados::da_especie(l.entradas, species);
    for (const auto& e : da_especie) {
        auto* item = new QTreeWidgetItem(QStringList{q("Ferro " + e.ferro + " (" + e.especie + ")")});
        item->setData(0, kFerro, q(e.ferro));
        item->setData(0, kEspecie, q(e.especie));
        tree->addTopLevelItem(item);
    }
    if (da_especie.empty()) linha_explicativa(tree, "Nenhum ferro fechado encontrado para esta espécie.");
}

// Cancelling and entering only blanks both end silently, with no write. A brand that already
// exists for the species is not an error: it takes the same path through sending and reloading,
// and only the last message differs.
void adicionar_ferro_fechado(MainWindow& w, QTreeWidget* tree) {
    QWidget* pai = tree ? tree->window() : w.janela_principal.data();
    bool ok = false;
    const QString resposta =
        QInputDialog::getText(pai, "Adicionar Ferro Fechado", "Número do Ferro:", QLineEdit::Normal, "", &ok);
    if (!ok) return;
    const std::string ferro = text::trim(resposta.toStdString());
    if (ferro.empty()) return;
    const std::string especie = carros_fechados_especie(w);
    bool existia = false;
    const auto path = arquivo();
    // The callback works on the entries atualizar hands it, not on the rows on screen. It also
    // carries the duplicate result out through existia, which is read only after the write has
    // succeeded.
    const OpResult r = ferros_fechados::atualizar(path, [&](std::vector<ferros_fechados::Entrada>& entradas) {
        existia = !ferros_fechados::adicionar(entradas, ferro, especie);
        return true;
    });
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao salvar: " + r.message));
        return;
    }
    enviar_fechados(path);
    carregar_carros_fechados_ferros(w, tree, especie);
    if (existia) QMessageBox::information(pai, "Info", q("Ferro " + ferro + " já existe para " + especie + "."));
    else QMessageBox::information(pai, "Sucesso", q("Ferro " + ferro + " adicionado para " + especie + "."));
}

void remover_ferro_fechado(MainWindow& w, QTreeWidget* tree) {
    QWidget* pai = tree ? tree->window() : w.janela_principal.data();
    // A null tree gives an empty selection, so it ends in the same warning as having no row
    // selected.
    const auto selecionadas = tree ? tree->selectedItems() : QList<QTreeWidgetItem*>{};
    if (selecionadas.isEmpty()) {
        QMessageBox::warning(pai, "Aviso", "Por favor, selecione um ferro para remover.");
        return;
    }
    // Only rows of real closed brands carry their pair; the explanatory rows
    // ("Nenhum ferro fechado…", a read error) carry nothing to remove.
    const auto* item = selecionadas.front();
    const std::string ferro = text::trim(item->data(0, kFerro).toString().toStdString());
    if (ferro.empty()) {
        QMessageBox::warning(pai, "Aviso", "Ferro inválido selecionado.");
        return;
    }
    // The species comes from the row, so the pair removed is the one its label shows. The chosen
    // species is used only when the row's own is blank.
    std::string especie = text::trim(item->data(0, kEspecie).toString().toStdString());
    if (especie.empty()) especie = carros_fechados_especie(w);
    // No is the default button, so pressing Enter by reflex does not remove the brand.
    const auto resposta =
        QMessageBox::question(pai, "Confirmar", q("Tem certeza que deseja remover o ferro " + ferro + "?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (resposta != QMessageBox::Yes) return;
    const auto path = arquivo();
    const OpResult r = ferros_fechados::atualizar(path, [&](std::vector<ferros_fechados::Entrada>& entradas) {
        ferros_fechados::remover(entradas, ferro, especie);
        return true;
    });
    if (!r) {
        QMessageBox::critical(pai, "Erro", q("Erro ao remover: " + r.message));
        return;
    }
    enviar_fechados(path);
    // Reloads for the chosen species, not the removed row's, so the list keeps matching the
    // checked radio button.
    carregar_carros_fechados_ferros(w, tree, carros_fechados_especie(w));
    QMessageBox::information(pai, "Sucesso", q("Ferro " + ferro + " removido."));
}

// The handlers hold the main window by reference, so it must outlive the dialog. They use dlg as
// their context object, which disconnects them when the dialog is destroyed.
QDialog* abrir_carros_fechados_ferros(MainWindow& w) {
    constexpr int kLargura = 640, kAltura = 500;
    auto* dlg = _open_overlapping_window(w, w.janela_principal, "Carros Fechados - Ferros",
                                         std::to_string(kLargura) + "x" + std::to_string(kAltura));
    dlg->setObjectName("janela_carros_fechados");
    dlg->setMinimumSize(540, 400);
    centrar_sobre(dlg, w.janela_principal, kLargura, kAltura);

    const auto especies = especies_oferecidas();
    auto& st = w.feature_state<CarrosFechadosState>();
    // Set on each opening, so the window starts at the first species offered even if another one
    // was chosen last time.
    st.especie = especies.front();

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(16, 12, 16, 12);
    col->setSpacing(8);
    col->addWidget(rotulo(dlg, "🚚 Carros Fechados por Ferro", {"Arial", 18, true}, "#2c3e50"));

    auto* barra = new QHBoxLayout;
    barra->addWidget(rotulo(dlg, "Ferros fechados:", {"Arial", 13, true}));
    auto* grupo = new QButtonGroup(dlg);
    grupo->setExclusive(true);
    auto* tree = new QTreeWidget(dlg);
    tree->setObjectName("lista_ferros_fechados");
    tree->setColumnCount(1);
    tree->setHeaderLabels({"Ferros Fechados"});
    tree->setRootIsDecorated(false);
    tree->setFont(make_font({"Arial", 15, false}));
    QPointer<QTreeWidget> lista(tree);
    for (const auto& e : especies) {
        // Qt reads a single & in button text as a shortcut mark. Doubling it shows the character
        // itself: "A & B" is passed as "A && B".
        auto* r = new QRadioButton(q(e).replace('&', "&&"), dlg);
        r->setObjectName(q("especie_" + e));
        r->setFont(make_font({"Arial", 13, false}));
        // Checked before the signal is connected, so building the buttons does not load the list.
        // The explicit load near the end does it once.
        r->setChecked(e == especies.front());
        grupo->addButton(r);
        // A change of species fires toggled on both buttons, the one going off and the one going
        // on, and only the latter reloads. The name is captured by copy because the vector it
        // comes from ends with this function.
        QObject::connect(r, &QRadioButton::toggled, dlg, [&w, lista, e](bool ligado) {
            if (!ligado) return;
            w.feature_state<CarrosFechadosState>().especie = e;
            carregar_carros_fechados_ferros(w, lista, e);
        });
        barra->addWidget(r);
    }
    barra->addStretch(1);
    col->addLayout(barra);
    col->addWidget(tree, 1);

    auto* botoes = new QHBoxLayout;
    auto* adicionar = botao_cor(dlg, "Adicionar Ferro Fechado", "#27ae60", "#1e8449", {"Arial", 13, true});
    adicionar->setObjectName("btn_adicionar_fechado");
    auto* remover = botao_cor(dlg, "Remover Ferro Fechado", "#c0392b", "#922b21", {"Arial", 13, true});
    remover->setObjectName("btn_remover_fechado");
    auto* fechar = botao_cor(dlg, "Fechar", "#7f8c8d", "#616a6b", {"Arial", 13, true});
    fechar->setObjectName("btn_fechar");
    for (auto* b : {adicionar, remover, fechar}) b->setMinimumHeight(36);
    botoes->addWidget(adicionar);
    botoes->addWidget(remover);
    botoes->addStretch(1);
    botoes->addWidget(fechar);
    col->addLayout(botoes);
    QObject::connect(adicionar, &QPushButton::clicked, dlg, [&w, lista] { adicionar_ferro_fechado(w, lista); });
    QObject::connect(remover, &QPushButton::clicked, dlg, [&w, lista] { remover_ferro_fechado(w, lista); });
    QObject::connect(fechar, &QPushButton::clicked, dlg, &QDialog::close);

    carregar_carros_fechados_ferros(w, tree, especies.front());
    _sem_botao_padrao(dlg);
    QPointer<QDialog> janela(dlg);
    // Raising and activating wait for the event loop, which runs again only after this function
    // has returned the dialog.
    QTimer::singleShot(30, dlg, [janela] {
        if (janela) janela->raise();
    });
    QTimer::singleShot(80, dlg, [janela] {
        if (janela) janela->activateWindow();
    });
    return dlg;
}

}  // namespace ui
