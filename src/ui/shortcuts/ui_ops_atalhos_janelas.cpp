// The three model and settings windows of the options menu: the chooser
// "BOTÕES E ATALHOS", the list "GERAR DOCUMENTO" and the launcher
// "CONFIGURAÇÕES". None of them blocks the main window.

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <functional>
#include <memory>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "ui/documents/reports_history.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/options/ui_ops_interface_menu.hpp"
#include "ui/registers/fm_ferros.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"

namespace ui {

namespace {

// Builds three non-blocking windows over the main window: a chooser that stores which model
// shortcuts and fixed buttons appear, a list that starts the run of a downloaded model, and a
// launcher for system functions. Each is filled from the installed models, the settings files or a
// constant table, then shown and returned at once, so the work happens later in click handlers.
// Those handlers keep a reference to the main window, which must outlive the dialogs, and use the
// dialog as connection context, so they stop with it. Saving in the chooser writes the settings
// first and then rebuilds the left panel from them.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Used for the headings, and for the selection counter while it is within the limit.
const QString kAzulTitulo = "#1a237e";

// A popup over the main window that forgets itself when closed.
QDialog* nova_janela(MainWindow& w, const char* nome, const char* titulo, int largura, int altura) {
    return janela_popup(w.janela_principal, nome, titulo, largura, altura);
}

QLabel* titulo_secao(QWidget* parent, const QString& texto) {
    auto* l = rotulo(parent, texto, {"Arial", 15, true}, kAzulTitulo);
    l->setContentsMargins(0, 8, 0, 4);
    return l;
}

// ---- BOTÕES E ATALHOS ----

struct Escolha {
    // Matched exactly against the saved list and written back to it unchanged, unlike the display
    // name on the box.
    std::string folder;
    // Belongs to its Qt parent, not to this struct, so it may be read only while the dialog
    // exists.
    CaixaMarcacao* caixa;
};

// The keys must be those of the stored settings object, because the chooser looks up and saves
// each box by its key. The order here is the order on screen.
const std::pair<const char*, const char*> kRotulosFixos[] = {
    {"salvar", "SALVAR (Enter)"}, {"apagar", "APAGAR DADO"}, {"observacoes", "OBSERVAÇÕES"},
    {"consulta", "CONSULTA"},     {"zerar", "ZERAR TUDO"},   {"gerar_documentos", "GERAR DOCUMENTOS"},
};

// Checks the limit, writes both settings, refreshes the main window and closes the dialog only
// when everything was stored. The other exits leave it open with the boxes as the user set them.
void salvar_escolhas(MainWindow& w, QDialog* dlg, const std::vector<Escolha>& modelos,
                     const std::vector<std::pair<std::string, CaixaMarcacao*>>& fixos, bool modelos_conhecidos) {
    // Collected in the order of the model list, so that becomes the order of the buttons whatever
    // order the saved file had.
    std::vector<std::string> escolhidos;
    for (const auto& e : modelos)
        if (e.caixa->isChecked()) escolhidos.push_back(e.folder);
    // Checked before anything is written: 9 boxes pass, 10 stop here with both files untouched.
    // The writer keeps just the first 9 folders, so without this test a tenth choice would vanish
    // unannounced.
    if (escolhidos.size() > static_cast<std::size_t>(MAX_ATALHOS)) {
        QMessageBox::critical(dlg, "Limite excedido",
                              q("No máximo " + std::to_string(MAX_ATALHOS) + " botões de modelos na tela inicial."));
        return;
    }
    BotoesFixos visiveis;
    for (const auto& [chave, caixa] : fixos) visiveis[chave] = caixa->isChecked();
    // Without a listing of the models the chooser offered none of them: the
    // saved shortcuts stay as they are instead of being emptied.
    const bool atalhos_ok = modelos_conhecidos ? salvar_atalhos(escolhidos) : true;
    // Written even when the shortcuts failed, since the two files are independent; the two results
    // are judged together below.
    const bool fixos_ok = salvar_botoes_fixos(visiveis);
    // Both rebuilds come before the error check, so after a partial failure the panel still picks
    // up the half that was saved.
    montar_atalhos_modelos(w);
    rebuild_fixed_buttons(w);
    if (!atalhos_ok || !fixos_ok) {
        QMessageBox::critical(dlg, "Erro",
                              "Não foi possível salvar os botões e atalhos. Verifique a pasta de dados do programa.");
        return;
    }
    QMessageBox::information(dlg, "Sucesso", "Botões e atalhos atualizados na tela inicial.");
    dlg->close();
}

// ---- GERAR DOCUMENTO ----

QPushButton* botao_gerar(QWidget* parent) {
    // Gives a common look and a default object name, which both callers replace with one that
    // identifies their row.
    auto* b = botao_cor(parent, "GERAR", "green", "#006400", {"Arial", 14, true});
    b->setObjectName("btn_gerar");
    b->setFixedSize(110, 34);
    return b;
}

// Adds one row per species for the same model folder. The row counter is shared with the caller:
// starting at 0, the rows are 0 and 1 and it leaves 2.
void linhas_descida(MainWindow& w, QDialog* dlg, QGridLayout* grade, int& linha, const std::string& folder) {
    const std::pair<const char*, const char*> especies[] = {{"DESCIDA (BOVINO)", "BOVINO"},
                                                           {"DESCIDA (SUÍNO)", "SUINO"}};
    for (const auto& [texto, especie] : especies) {
        auto* nome = rotulo(grade->parentWidget(), texto, {"Arial", 14, true});
        auto* b = botao_gerar(grade->parentWidget());
        b->setObjectName(QString("btn_gerar_descida_") + especie);
        // The species is what separates the two buttons: the run keeps only the records of that
        // species. Passing the dialog as parent stacks the progress window over this list.
        QObject::connect(b, &QPushButton::clicked, dlg, [&w, dlg, folder, especie = std::string(especie)] {
            _gerar_modelo_individual(w, folder, especie, dlg);
        });
        grade->addWidget(nome, linha, 0);
        grade->addWidget(b, linha, 1, Qt::AlignRight | Qt::AlignVCenter);
        ++linha;
    }
}

// Takes two grid rows, name above description, with the button spanning both. Starting at row 3,
// the texts go to 3 and 4 and the counter leaves 5.
void linhas_modelo(MainWindow& w, QDialog* dlg, QGridLayout* grade, int& linha, const Json& modelo) {
    const std::string folder = json_utils::get_text(modelo, "folder");
    auto* nome = rotulo(grade->parentWidget(), q(nome_do_modelo(modelo)), {"Arial", 14, true});
    grade->addWidget(nome, linha, 0);
    // Cut as UTF-32, so the limit of 70 counts code points; cutting the UTF-8 bytes could split an
    // accented letter in two.
    const std::u32string descricao = text::to_u32(json_utils::get_text(modelo, "descricao"));
    auto* detalhe = rotulo(grade->parentWidget(), q(text::from_u32(descricao.substr(0, 70))), {"Arial", 10, false},
                           "gray");
    grade->addWidget(detalhe, linha + 1, 0);
    // An explicitly hidden label stays hidden when the window is shown, so a model without a
    // description leaves no blank text line.
    if (descricao.empty()) detalhe->hide();
    auto* b = botao_gerar(grade->parentWidget());
    b->setObjectName(q("btn_gerar_" + folder));
    // An empty species means no filter, so the model receives the records of every species.
    QObject::connect(b, &QPushButton::clicked, dlg, [&w, dlg, folder] { _gerar_modelo_individual(w, folder, "", dlg); });
    grade->addWidget(b, linha, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    linha += 2;
}

// ---- CONFIGURAÇÕES ----

struct Atalho {
    const char* rotulo;
    // A plain function pointer, so an entry can be a free function taking the main window, not a
    // lambda with captures.
    void (*acao)(MainWindow&);
    const char* cor;
    const char* hover;
};

// The table order is the button order; a new entry needs no other change in the launcher.
const Atalho kLancador[] = {
    {"🏙️  FERROS / CIDADES", abrir_janela_ferros_cidades, "#34495e", "#2c3e50"},
    {"🔎  CONSULTA", abrir_janela_consulta_historico, "#34495e", "#2c3e50"},
    {"🗑️  ZERAR TUDO", zerar_banco_handler, "#c0392b", "#8B0000"},
    {"❌  APAGAR DADO", apagar_registro_handler, "#7d3c98", "#6c3483"},
    {"📝  OBSERVAÇÕES", abrir_observacoes_descida, "#6c757d", "#5a6268"},
    {"📄  Cabeçalho / PDF", abrir_menu_config, "#2F4F4F", "#1C2F2F"},
};

}  // namespace

QDialog* abrir_janela_atalhos_modelos(MainWindow& w) {
    auto* dlg = nova_janela(w, "janela_botoes_atalhos", "BOTÕES E ATALHOS", 600, 600);
    const ListaModelos listados = listar_modelos_locais();
    const auto modelos = modelos_baixados(listados.modelos);
    // Tells "no model installed" from "the folder could not be read". Both show an empty chooser,
    // but only the first may save an empty shortcut list.
    const bool modelos_conhecidos = listados.ok;
    const auto atalhos = carregar_atalhos();
    const BotoesFixos visiveis = carregar_botoes_fixos();

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    col->addWidget(rotulo(dlg, "BOTÕES E ATALHOS", {"Arial", 18, true}, kAzulTitulo));
    col->addWidget(
        rotulo(dlg, "Modelos exibidos: somente os baixados e integrados localmente.", {"Arial", 11, false}, "gray"));

    auto lista = lista_rolavel(dlg, "lista_botoes_atalhos");
    lista.area->setMinimumSize(560, 360);
    col->addWidget(lista.area, 1);

    // Shared ownership, because the save and recount handlers use the list after this function has
    // returned.
    auto escolhas = std::make_shared<std::vector<Escolha>>();
    if (modelos.empty()) {
        auto* vazio = rotulo(lista.conteudo, "Nenhum modelo baixado. Baixe e integre modelos na Central de Modelos.",
                             {"Arial", 13, false}, "gray");
        vazio->setObjectName("sem_modelos");
        vazio->setWordWrap(true);
        lista.linhas->addWidget(vazio);
    } else {
        lista.linhas->addWidget(titulo_secao(lista.conteudo, "MODELOS BAIXADOS (máx. 9)"));
        for (const auto& m : modelos) {
            const std::string folder = json_utils::get_text(m, "folder");
            auto* linha = new QHBoxLayout;
            linha->setSpacing(10);
            auto* caixa = new CaixaMarcacao(q(nome_do_modelo(m)), lista.conteudo);
            caixa->setObjectName(q("modelo_" + folder));
            caixa->setFont(make_font({"Arial", 14, false}));
            // Set before the toggle signals are connected, so filling the boxes triggers no
            // recount.
            caixa->setChecked(std::find(atalhos.begin(), atalhos.end(), folder) != atalhos.end());
            linha->addWidget(caixa);
            linha->addWidget(rotulo(lista.conteudo, q(folder), {"Arial", 10, false}, "gray"));
            linha->addStretch(1);
            lista.linhas->addLayout(linha);
            escolhas->push_back({folder, caixa});
        }
        auto* contador = rotulo(lista.conteudo, "", {"Arial", 13, true});
        contador->setObjectName("contador_selecionados");
        // Only informs: 9/9 stays blue and 10/9 turns red, but the box can still be checked. The
        // refusal comes when saving.
        auto recontar = [escolhas, contador] {
            int n = 0;
            for (const auto& e : *escolhas) n += e.caixa->isChecked() ? 1 : 0;
            contador->setText(q("Selecionados: " + std::to_string(n) + "/" + std::to_string(MAX_ATALHOS)));
            contador->setStyleSheet(QStringLiteral("color: %1;").arg(n > MAX_ATALHOS ? "red" : kAzulTitulo));
        };
        for (const auto& e : *escolhas) QObject::connect(e.caixa, &QCheckBox::toggled, contador, recontar);
        // The signal fires only on a change, so the label needs this first call to show the
        // starting count.
        recontar();
        lista.linhas->addWidget(contador);
    }

    lista.linhas->addWidget(titulo_secao(lista.conteudo, "BOTÕES FIXOS DO SISTEMA"));
    auto fixos = std::make_shared<std::vector<std::pair<std::string, CaixaMarcacao*>>>();
    for (const auto& [chave, texto] : kRotulosFixos) {
        auto* caixa = new CaixaMarcacao(texto, lista.conteudo);
        caixa->setObjectName(QString("fixo_") + chave);
        caixa->setFont(make_font({"Arial", 14, false}));
        auto it = visiveis.find(chave);
        // A key absent from the settings counts as shown, the same default the settings reader
        // applies.
        caixa->setChecked(it == visiveis.end() || it->second);
        lista.linhas->addWidget(caixa);
        fixos->emplace_back(chave, caixa);
    }
    lista.linhas->addStretch(1);

    auto* botoes = new QHBoxLayout;
    auto* salvar = botao_cor(dlg, "SALVAR", "green", "#006400", {"Arial", 14, true});
    salvar->setObjectName("btn_salvar");
    salvar->setFixedSize(150, 36);
    auto* cancelar = botao_cor(dlg, "CANCELAR", "gray", "#696969", {"Arial", 14, true});
    cancelar->setObjectName("btn_cancelar");
    cancelar->setFixedSize(150, 36);
    QObject::connect(salvar, &QPushButton::clicked, dlg,
                     [&w, dlg, escolhas, fixos, modelos_conhecidos] {
                         salvar_escolhas(w, dlg, *escolhas, *fixos, modelos_conhecidos);
                     });
    // Closes without writing, so the stored choices and the main window stay as they were.
    QObject::connect(cancelar, &QPushButton::clicked, dlg, &QDialog::close);
    botoes->addWidget(salvar);
    botoes->addStretch(1);
    botoes->addWidget(cancelar);
    col->addLayout(botoes);

    mostrar_janela(dlg);
    return dlg;
}

QDialog* abrir_janela_gerar_modelo(MainWindow& w) {
    auto* dlg = nova_janela(w, "janela_gerar_documento", "GERAR DOCUMENTO", 640, 560);
    const auto modelos = modelos_baixados(listar_modelos_locais().modelos);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);

    // With nothing to run, the window shows just this message and returns before the list is
    // built.
    if (modelos.empty()) {
        auto* vazio = rotulo(dlg, "Nenhum modelo baixado.\nBaixe e integre modelos na Central de Modelos.",
                             {"Arial", 14, false}, "gray");
        vazio->setObjectName("sem_modelos");
        vazio->setAlignment(Qt::AlignCenter);
        col->addWidget(vazio, 1);
        mostrar_janela(dlg);
        return dlg;
    }

    col->addWidget(rotulo(dlg, "GERAR DOCUMENTO (somente o selecionado)", {"Arial", 18, true}, kAzulTitulo));
    auto* dica = rotulo(dlg,
                        "Clique em GERAR no documento desejado. A Descida gera separado por espécie (Bovino/Suíno).",
                        {"Arial", 11, false}, "gray");
    dica->setWordWrap(true);
    col->addWidget(dica);

    auto lista = lista_rolavel(dlg, "lista_gerar_documento");
    lista.area->setMinimumSize(600, 380);
    auto* grade = new QGridLayout;
    grade->setHorizontalSpacing(12);
    grade->setVerticalSpacing(6);
    grade->setColumnStretch(0, 1);
    // Must come before the rows are added: they take their parent from the grid, which has a
    // parent widget only once it sits in the layout of the list.
    lista.linhas->addLayout(grade);
    lista.linhas->addStretch(1);
    int linha = 0;
    for (const auto& m : modelos) {
        const std::string folder = json_utils::get_text(m, "folder");
        // The same case-insensitive test that the run uses to attach the reorder dialog, so the
        // model with separate species rows is also the one that asks for the city order.
        if (text::lower(folder) == "descida") linhas_descida(w, dlg, grade, linha, folder);
        else linhas_modelo(w, dlg, grade, linha, m);
        // The counter already points past the model, so this is an empty spacer row. Either kind
        // of model therefore uses three rows: the first starts at 0, the second at 3.
        grade->setRowMinimumHeight(linha, 8);  // a little air between models
        ++linha;
    }
    col->addWidget(lista.area, 1);
    mostrar_janela(dlg);
    return dlg;
}

QDialog* abrir_janela_configuracoes(MainWindow& w) {
    auto* dlg = nova_janela(w, "janela_configuracoes", "CONFIGURAÇÕES", 460, 560);
    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(12);
    auto* titulo = rotulo(dlg, "CONFIGURAÇÕES DO SISTEMA", {"Arial", 18, true}, kAzulTitulo);
    titulo->setAlignment(Qt::AlignCenter);
    col->addWidget(titulo);
    col->addSpacing(6);
    for (const auto& a : kLancador) {
        auto* b = botao_cor(dlg, a.rotulo, a.cor, a.hover, {"Arial", 14, true});
        b->setFixedHeight(40);
        // The launcher closes first, so the chosen function does not open behind it. The action is
        // copied into the handler, and the dialog is not touched again after closing.
        QObject::connect(b, &QPushButton::clicked, dlg, [&w, dlg, acao = a.acao] {
            dlg->close();
            acao(w);
        });
        col->addWidget(b);
    }
    col->addStretch(1);
    mostrar_janela(dlg);
    return dlg;
}

}  // namespace ui
