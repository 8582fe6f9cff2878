// The general settings dialog "OPÇÕES": its popup and tabs, the shortcut list
// of "ATALHOS", the field visibility of "CAMPOS GERAIS", and the rules of the
// pig lift column list edited by "FORM. SUBIDA" (ui_ops_opcoes_subida.cpp).

#include "ui/options/ui_ops_opcoes.hpp"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/text/json_utils.hpp"
#include "documents/config_header.hpp"
#include "ui/form/fm_campos.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/options/ui_ops_interface_menu.hpp"

namespace ui {

namespace {

// Builds the non-modal settings popup with its three tabs and holds the list rules used by the
// column tab. abrir_config_geral reads the header configuration, turns it into the column list and
// hands that to criar_aba_form_subida; the other two tabs are made here, one from a constant
// table, the other from w.config_visibility. The visibility tab changes the main window's state
// only on its save button, then saves and applies it. alvo_arraste and mover_campo know no
// widgets: the first picks a target row, the second carries out the move.
QString q(const std::string& s) { return QString::fromStdString(s); }

// ---- ATALHOS ----

struct LinhaAtalho {
    const char* secao;  // a heading above this row, or nullptr
    const char* teclas;
    const char* descricao;
};

// Display text only, printed by aba_atalhos in this order; a change here alters no key binding. A
// heading is set on the first row of its group and holds until the next one.
const LinhaAtalho kAtalhos[] = {
    {nullptr, "ENTER", "Salvar (equivale ao botão SALVAR)"},
    {nullptr, "ESC", "Limpar campos / marcar manter (dependendo se tem campo preenchido)"},
    {nullptr, "F11", "Maximizar tela"},
    {nullptr, "F9", "Minimizar tela"},
    {"Foco rápido", "ALT + G", "Focar no campo GTA"},
    {nullptr, "ALT + R", "Focar no campo Ferro"},
    {nullptr, "ALT + M", "Focar no campo Machos"},
    {nullptr, "ALT + F", "Focar no campo Fêmeas"},
    {nullptr, "ALT + C", "Focar no campo Curral Padrão"},
    {nullptr, "ALT + O", "Focar no campo Município"},
    {nullptr, "ALT + X", "Focar na busca por Ferro"},
    {nullptr, "ALT + Z", "Focar na busca por Curral/Cidade"},
    {"Espécies", "CTRL + TAB", "Alternar para a próxima espécie (ciclo: volta à primeira ao chegar no fim)"},
    {"Tabela (Seleção Múltipla)", "CTRL + A",
     "Selecionar todos os itens visíveis quando filtro Curral/Cidade estiver preenchido"},
    {nullptr, "CTRL + ↑ / CTRL + ↓", "Selecionar rapidamente vários itens (modo múltiplo)"},
    {"Observações", "CTRL + ENTER", "Salvar observação na janela de Observações"},
    {"Formulário (Navegação por Setas)", "↑ ↓",
     "Navegar entre campos na vertical (ex: GTA ↓ Fazenda ↓ Prop. Origem ↓ ... ↓ Resp. Recebimento ↓ ... ↓ "
     "Observações)"},
    {nullptr, "← →", "Navegar entre campos na horizontal (ex: GTA → Data, Ferro → Hora, Machos → Curral Machos)"},
};

QWidget* aba_atalhos(QWidget* parent) {
    auto* aba = new QWidget(parent);
    aba->setObjectName("aba_atalhos");
    auto* col = new QVBoxLayout(aba);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(10);
    col->addWidget(rotulo(aba, "ATALHOS DO SISTEMA", {"Arial", 20, true}, "#1a237e"));

    auto lista = lista_rolavel(aba, "lista_atalhos");
    auto* grade = new QGridLayout;
    grade->setHorizontalSpacing(16);
    grade->setVerticalSpacing(4);
    grade->setColumnStretch(1, 1);
    // Counts grid rows, not entries, since a heading takes a row of its own: the first four
    // shortcuts fill rows 0 to 3, "Foco rápido" row 4 and its ALT + G row 5.
    int linha = 0;
    for (const auto& a : kAtalhos) {
        if (a.secao) {
            auto* secao = rotulo(lista.conteudo, a.secao, {"Arial", 17, true});
            secao->setContentsMargins(0, 10, 0, 6);
            grade->addWidget(secao, linha++, 0, 1, 2);
        }
        auto* teclas = rotulo(lista.conteudo, a.teclas, {"Arial", 15, true});
        teclas->setWordWrap(true);
        teclas->setFixedWidth(200);
        auto* descricao = rotulo(lista.conteudo, a.descricao, {"Arial", 15, false});
        descricao->setWordWrap(true);
        descricao->setMaximumWidth(450);
        grade->addWidget(teclas, linha, 0, Qt::AlignTop);
        grade->addWidget(descricao, linha, 1, Qt::AlignTop);
        ++linha;
    }
    lista.linhas->addLayout(grade);
    lista.linhas->addStretch(1);
    col->addWidget(lista.area, 1);
    return aba;
}

// ---- CAMPOS GERAIS ----

const std::pair<const char*, const char*> kCamposGerais[] = {
    {"gta", "G.T.A."},
    {"fazenda", "Fazenda"},
    {"prop_origem", "Proprietário Origem"},
    {"resp_recebimento", "Resp. Recebimento"},
    {"municipio", "Município"},
    {"especie", "Espécie"},
    {"prop_destino", "Proprietário Destino"},
};

QWidget* aba_campos_gerais(MainWindow& w, QDialog* popup, QWidget* parent) {
    auto* aba = new QWidget(parent);
    aba->setObjectName("aba_campos_gerais");
    auto* col = new QVBoxLayout(aba);
    col->setContentsMargins(16, 12, 16, 16);
    col->setSpacing(10);
    col->addWidget(rotulo(aba, "Visibilidade dos Dados Gerais", {"Arial", 20, true}));
    col->addSpacing(4);
    // Shared because the save handler runs after this function has returned and still needs the
    // key of each box.
    auto caixas = std::make_shared<std::vector<std::pair<std::string, CaixaMarcacao*>>>();
    for (const auto& [chave, texto] : kCamposGerais) {
        auto* caixa = new CaixaMarcacao(texto, aba);
        caixa->setObjectName(QString("visivel_") + chave);
        caixa->setFont(make_font({"Arial", 15, false}));
        // A field is visible unless the configuration says otherwise: without an object, or
        // without the key, the box is ticked, and only a stored falsy value clears it. The tests
        // below stand in this order so that the iterator is read only when it points at an entry.
        const auto it = w.config_visibility.is_object() ? w.config_visibility.find(chave) : w.config_visibility.end();
        caixa->setChecked(!w.config_visibility.is_object() || it == w.config_visibility.end() ||
                          json_utils::truthy(*it));
        col->addWidget(caixa);
        caixas->emplace_back(chave, caixa);
    }
    col->addStretch(1);
    auto* salvar = botao_cor(aba, "SALVAR VISIBILIDADE", "green", "#006400", {"Arial", 15, true});
    salvar->setObjectName("btn_salvar_visibilidade");
    salvar->setFixedHeight(40);
    QObject::connect(salvar, &QPushButton::clicked, aba, [&w, popup, caixas] {
        // Anything but an object is replaced so that the keys can be assigned; in an existing
        // object, keys without a box here stay as they are.
        if (!w.config_visibility.is_object()) w.config_visibility = Json::object();
        for (const auto& [chave, caixa] : *caixas) w.config_visibility[chave] = caixa->isChecked();
        const OpResult salvo = save_visibility_config(w);
        // Runs whether or not the save succeeded: w.config_visibility already holds the new ticks
        // and keeps them even when the error message appears.
        apply_visibility_config(w);
        if (salvo) QMessageBox::information(popup, "Sucesso", "Configurações de visibilidade salvas!");
        else QMessageBox::critical(popup, "Erro", q(salvo.message));
    });
    col->addWidget(salvar, 0, Qt::AlignRight);
    return aba;
}

}  // namespace

// ---- pig lift columns ----

Json campos_subida_json(const std::vector<CampoSubida>& campos) {
    // "label" carries the id and "title" the shown text. The array order is the column order, and
    // an empty list gives [] rather than null.
    Json lista = Json::array();
    for (const auto& c : campos) lista.push_back({{"label", c.id}, {"title", c.titulo}, {"enabled", c.ativo}});
    return lista;
}

// Compares the id exactly, capitals included. Ids made in the tab's create dialog are put in
// capitals first, so a typed "ferro" finds "123".
std::string amostra_campo(std::string_view id) {
    static const std::pair<std::string_view, std::string_view> amostras[] = {
        {"CURRAL", "05"},
        {"FERRO", "123"},
        {"MARCA", "ABC"},
        {"QUANTIDADE", "50"},
        {"P_DESTINO", "JOÃO DA SILVA"},
        {"OBSERVACAO", "LOTE MISTO"},
    };
    for (const auto& [chave, valor] : amostras)
        if (chave == id) return std::string(valor);
    return "";
}

// Rows 30 high at 0, 32 and 64 have their middles at 15, 47 and 79: a pointer at 40 gives row 1,
// at exactly 47 already row 2, and at 100 the last row, 2. Without rows the answer is -1, which
// mover_campo ignores.
int alvo_arraste(int ponteiro_y, const std::vector<FaixaLinha>& linhas) {
    for (std::size_t i = 0; i < linhas.size(); ++i)
        if (linhas[i].topo + linhas[i].altura / 2 > ponteiro_y) return static_cast<int>(i);
    return linhas.empty() ? -1 : static_cast<int>(linhas.size()) - 1;
}

// In [A, B, C, D], moving 0 to 2 gives [B, C, A, D] and 3 to 1 gives [A, D, B, C], so the field
// ends at index `para` in both directions. A bad `de` or a negative `para` changes nothing.
void mover_campo(std::vector<CampoSubida>& campos, int de, int para) {
    const int n = static_cast<int>(campos.size());
    if (de < 0 || de >= n || para < 0 || de == para) return;
    CampoSubida campo = std::move(campos[de]);
    campos.erase(campos.begin() + de);
    // One field is out of the list at this point, so n - 1 is its end; a larger `para` is cut to
    // that.
    campos.insert(campos.begin() + std::min(para, n - 1), std::move(campo));
}

// ---- the dialog ----

QDialog* abrir_config_geral(MainWindow& w, const std::optional<std::string>& aba) {
    auto* popup = new QDialog(w.janela_principal);
    popup->setObjectName("janela_opcoes");
    popup->setWindowTitle("OPÇÕES");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setModal(false);
    popup->setSizeGripEnabled(true);
    try {
        fit_popup(popup, 680, 600);
    } catch (const std::exception&) {
        popup->resize(680, 600);
    }
    // Raises a smaller minimum and keeps a larger one: 500x500 would become 600x500.
    popup->setMinimumSize(popup->minimumSize().expandedTo(QSize(600, 480)));

    const Json header = config::load_header_config();
    auto* col = new QVBoxLayout(popup);
    col->setContentsMargins(10, 10, 10, 10);
    auto* abas = new QTabWidget(popup);
    abas->setObjectName("abas_opcoes");
    abas->tabBar()->setFont(make_font({"Arial", 15, true}));
    abas->addTab(aba_atalhos(abas), ABA_ATALHOS);
    abas->addTab(criar_aba_form_subida(w, popup, ler_campos_subida(header)), ABA_FORM_SUBIDA);
    abas->addTab(aba_campos_gerais(w, popup, abas), ABA_CAMPOS_GERAIS);
    // Tabs are found by their exact caption, hence the shared ABA_ constants; without a match the
    // first tab stays open.
    if (aba) {
        for (int i = 0; i < abas->count(); ++i)
            if (abas->tabText(i) == q(*aba)) abas->setCurrentIndex(i);
    }
    col->addWidget(abas);

    popup->show();
    popup->raise();
    popup->activateWindow();
    return popup;
}

}  // namespace ui
