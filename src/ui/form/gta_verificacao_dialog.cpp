/*
 * Builds a modal warning that lists earlier uses of a GTA number and passes the typist's choice to
 * a callback. The opening function stacks a red band, a table of uses, a count and two buttons,
 * shows the window and returns at once, without waiting for the answer. Buttons, Escape and the
 * close box all end in the dialog's done(), which hides the window and queues one last step on the
 * event loop. That step deletes the window and then calls the callback, so the returned pointer
 * must not be used after the answer.
 */
#include "ui/form/gta_verificacao_dialog.hpp"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <set>

#include "core/logging_config.hpp"
#include "ui/kit/window_utils.hpp"

namespace ui {

namespace {

constexpr const char* kTitulo = "GTA JÁ UTILIZADO";
constexpr const char* kVermelhoEscuro = "#7f1d1d";
constexpr const char* kRotuloClaro = "#fecaca";
constexpr const char* kLinhaClara = "#f8fafc";
constexpr const char* kCabecalho = "#e5e7eb";

struct Coluna {
    const char* titulo;
    int largura_minima;
};
// The order is shared with the row texts in tabela_usos, which are matched by position, and with
// kColunaElastica. The minimum widths add up to 680 pixels; with a window 880 wide and margins of
// 18 on each side, 844 remain, and the surplus goes to "Origem".
constexpr std::array<Coluna, 8> kColunas = {{{"Data", 75},
                                             {"Espécie", 65},
                                             {"Fazenda", 120},
                                             {"Origem", 100},
                                             {"Destino", 100},
                                             {"Município", 105},
                                             {"Ferro", 65},
                                             {"Qtd", 50}}};
constexpr int kColunaElastica = 3;  // "Origem" takes the width left over

QString q(const std::string& s) { return QString::fromStdString(s); }

// The label belongs to `pai` and is deleted with it. Colours come from the style sheet, size and
// weight from the font.
QLabel* rotulo(QWidget* pai, const QString& texto, const QString& estilo, int tamanho = 11, bool negrito = false) {
    auto* l = new QLabel(texto, pai);
    QFont f("Arial", tamanho);
    f.setBold(negrito);
    l->setFont(f);
    l->setStyleSheet(estilo);
    return l;
}

// Funnels each way of closing into one answer by overriding done(), which QDialog's accept() and
// reject() both call.
class DialogoGta : public QDialog {
public:
    DialogoGta(QWidget* pai, std::function<void(bool)> ao_confirmar)
        : QDialog(pai), ao_confirmar_(std::move(ao_confirmar)) {}

    void done(int resultado) override {
        if (encerrado_) return;
        // Set before QDialog::done, whose signals could lead back here; a second call then leaves
        // at the guard and the answer is given once.
        encerrado_ = true;
        QDialog::done(resultado);  // hides the window and ends its hold on the input
        const bool confirmado = resultado == QDialog::Accepted;
        // If the parent window destroys the dialog before the queued step runs, this pointer turns
        // null, the delete does nothing and the callback is still called.
        QPointer<QDialog> eu(this);
        // Moved out of the member because the dialog is deleted before the callback runs.
        auto cb = std::move(ao_confirmar_);
        // Deferred because done() usually runs inside a button's click handler, and deleting the
        // dialog there would destroy the button still in use. The context is qApp, not the dialog,
        // since a timer bound to the dialog would be lost along with it.
        QTimer::singleShot(0, qApp, [eu, cb, confirmado] {
            delete eu.data();
            if (!cb) return;
            // An exception must not escape into Qt's event loop, which does not support that.
            try {
                cb(confirmado);
            } catch (const std::exception& e) {
                logging_config::log_ignored(e);
            } catch (...) {
            }
        });
    }

private:
    std::function<void(bool)> ao_confirmar_;
    bool encerrado_ = false;
};

QWidget* faixa_cabecalho(QWidget* pai, const std::string& gta, const std::string& data_registro) {
    auto* faixa = new QFrame(pai);
    faixa->setObjectName("faixa_gta_utilizado");
    // The object name limits the background to the band itself; a rule without a selector would
    // also reach the labels inside it.
    faixa->setStyleSheet(QString("#faixa_gta_utilizado { background: %1; }").arg(kVermelhoEscuro));
    auto* col = new QVBoxLayout(faixa);
    col->setContentsMargins(18, 12, 18, 12);
    col->setSpacing(4);
    col->addWidget(rotulo(faixa, "⚠  GTA JÁ UTILIZADO EM OUTRO DIA", "color: white;", 16, true));
    auto* linhas = new QGridLayout();
    linhas->setHorizontalSpacing(10);
    linhas->setVerticalSpacing(2);
    const QString estilo_rotulo = QString("color: %1;").arg(kRotuloClaro);
    linhas->addWidget(rotulo(faixa, "Nº da GTA:", estilo_rotulo, 12, true), 0, 0);
    auto* valor_gta = rotulo(faixa, q(gta), "color: white;", 12, true);
    valor_gta->setObjectName("valor_gta");
    linhas->addWidget(valor_gta, 0, 1);
    linhas->addWidget(rotulo(faixa, "Data do registro:", estilo_rotulo, 12, true), 1, 0);
    auto* valor_data = rotulo(faixa, q(data_registro), "color: white;", 12, true);
    valor_data->setObjectName("valor_data_registro");
    linhas->addWidget(valor_data, 1, 1);
    // The value column takes the spare width, which keeps the captions tight against their values.
    linhas->setColumnStretch(1, 1);
    col->addLayout(linhas);
    return faixa;
}

QLabel* celula(QWidget* pai, const std::string& texto, int coluna, const char* fundo, bool negrito) {
    auto* l = rotulo(pai, q(texto), QString("background: %1; color: #111827; padding: 4px;").arg(fundo), 10, negrito);
    // With 4 pixels of padding on each side the text wraps at the column's
    // minimum width less 8; only "Origem" grows past it.
    l->setWordWrap(true);
    // The floor of 38 only matters for a column declared narrower than that; the narrowest one now
    // is 50.
    const int largura = std::max(38, kColunas[static_cast<std::size_t>(coluna)].largura_minima);
    l->setMinimumWidth(largura);
    if (coluna != kColunaElastica) l->setMaximumWidth(largura);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

QWidget* tabela_usos(QWidget* pai, const std::vector<db_gta::UsoGta>& usos) {
    auto* area = new QScrollArea(pai);
    area->setObjectName("tabela_usos_gta");
    // Lets the content stretch to the width of the view; without it the elastic column would have
    // nothing to grow into.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::StyledPanel);
    auto* conteudo = new QWidget(area);
    conteudo->setStyleSheet("background: white;");
    auto* grade = new QGridLayout(conteudo);
    grade->setContentsMargins(0, 0, 0, 0);
    // With no gaps, the cell backgrounds of a row join into one continuous stripe.
    grade->setSpacing(0);
    for (std::size_t c = 0; c < kColunas.size(); ++c) {
        grade->setColumnMinimumWidth(static_cast<int>(c), kColunas[c].largura_minima);
        grade->setColumnStretch(static_cast<int>(c), static_cast<int>(c) == kColunaElastica ? 1 : 0);
        grade->addWidget(celula(conteudo, kColunas[c].titulo, static_cast<int>(c), kCabecalho, true), 0,
                         static_cast<int>(c));
    }
    if (usos.empty()) {
        auto* vazio = rotulo(conteudo, "Nenhuma ocorrência encontrada nos últimos 30 dias.", "color: #374151; padding: 8px;");
        vazio->setObjectName("sem_ocorrencias");
        // Sits in row 1, right below the headings, and spans all eight columns.
        grade->addWidget(vazio, 1, 0, 1, static_cast<int>(kColunas.size()));
    }
    int linha = 1;
    for (const auto& u : usos) {
        // Row 0 holds the headings, so the first use is row 1 and gets the tinted background, the
        // second is white, and so on.
        const char* fundo = linha % 2 == 1 ? kLinhaClara : "#ffffff";
        // Same order as kColunas; a column moved or added there has to be changed here too.
        const std::array<std::string, 8> textos = {_fmt_data(u.dia), u.especie,      u.fazenda, u.prop_origem,
                                                   u.prop_destino,   u.municipio, u.ferro,   u.total};
        for (std::size_t c = 0; c < textos.size(); ++c)
            grade->addWidget(celula(conteudo, textos[c], static_cast<int>(c), fundo, false), linha, static_cast<int>(c));
        ++linha;
    }
    // An empty row below the last one absorbs the spare height and keeps the rows at the top.
    // After three uses linha is 4 and row 4 stretches; with no uses linha is still 1, taken by the
    // message, so row 2 does.
    grade->setRowStretch(linha + (usos.empty() ? 1 : 0), 1);
    // Called once the layout is in place, as QScrollArea requires; the area then owns the content.
    area->setWidget(conteudo);
    return area;
}

QPushButton* botao(QWidget* pai, const QString& texto, const char* cor, const char* cor_hover) {
    auto* b = new QPushButton(texto, pai);
    QFont f("Arial", 13);
    f.setBold(true);
    b->setFont(f);
    b->setMinimumHeight(40);
    b->setCursor(Qt::PointingHandCursor);
    // Focus shares the hover colour, so keyboard users can see which button is selected.
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px; }"
                             "QPushButton:hover, QPushButton:focus { background: %2; }")
                         .arg(cor, cor_hover));
    return b;
}

}  // namespace

std::string _fmt_data(std::string_view dia) {
    // The length test comes first, which keeps the index and the three cuts in range. "2024-05-03"
    // becomes "03/05/2024", while "20240503" comes back as it is.
    if (dia.size() == 10 && dia[4] == '-') {
        return std::string(dia.substr(8, 2)) + "/" + std::string(dia.substr(5, 2)) + "/" + std::string(dia.substr(0, 4));
    }
    return std::string(dia);
}

QDialog* abrir_modal_gta_verificacao(QWidget* janela_principal, const std::string& gta, const std::string&,
                                     const std::vector<db_gta::UsoGta>& usos, std::function<void(bool)> ao_confirmar) {
    auto* dlg = new DialogoGta(janela_principal, std::move(ao_confirmar));
    dlg->setObjectName("modal_gta_verificacao");
    dlg->setWindowTitle(kTitulo);
    // Must be set before show(), because changing the modality of a visible window has no effect
    // until it is shown again.
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->setStyleSheet("QDialog { background: white; }");

    std::string mais_recente;
    std::set<std::string> dias;
    for (const auto& u : usos) {
        // Comparing as text works because year-month-day strings sort by date. The result does not
        // depend on the order of `usos`.
        if (u.dia > mais_recente) mais_recente = u.dia;
        // The set keeps one entry per day, so three uses on two days are reported as 3 records and
        // 2 days.
        dias.insert(u.dia);
    }

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(faixa_cabecalho(dlg, gta, usos.empty() ? "—" : _fmt_data(mais_recente)));

    auto* corpo = new QWidget(dlg);
    auto* c = new QVBoxLayout(corpo);
    c->setContentsMargins(18, 12, 18, 12);
    c->setSpacing(8);
    auto* nota = rotulo(corpo, "Este número de GTA foi encontrado em lançamentos de outros dias (últimos 30 dias).",
                        "color: #6b7280;");
    nota->setWordWrap(true);
    c->addWidget(nota);
    // The stretch gives the table the spare height, so a long list scrolls while the buttons stay
    // in view.
    c->addWidget(tabela_usos(corpo, usos), 1);
    auto* contagem = rotulo(corpo,
                            q("Ocorrências em " + std::to_string(usos.size()) + " registro(s) / " +
                              std::to_string(dias.size()) + " dia(s) diferente(s)."),
                            "color: #374151;", 11, true);
    contagem->setObjectName("contagem_ocorrencias");
    c->addWidget(contagem);
    col->addWidget(corpo, 1);

    auto* rodape = new QWidget(dlg);
    auto* r = new QVBoxLayout(rodape);
    r->setContentsMargins(18, 4, 18, 16);
    r->setSpacing(8);
    r->addWidget(rotulo(rodape, "Para prosseguir, confirme abaixo:", "color: #111827;", 11, true));
    auto* botoes = new QHBoxLayout();
    botoes->setSpacing(12);
    auto* salvar = botao(rodape, "Salvar mesmo assim", "#16a34a", "#15803d");
    salvar->setObjectName("btn_salvar_mesmo_assim");
    auto* cancelar = botao(rodape, "Cancelar", "#dc2626", "#b91c1c");
    cancelar->setObjectName("btn_cancelar");
    botoes->addWidget(salvar, 1);
    botoes->addWidget(cancelar, 1);
    r->addLayout(botoes);
    col->addWidget(rodape);
    QObject::connect(salvar, &QPushButton::clicked, dlg, &QDialog::accept);
    QObject::connect(cancelar, &QPushButton::clicked, dlg, &QDialog::reject);

    try {
        fit_popup(dlg, 880, 520);
    } catch (...) {
        dlg->resize(880, 520);
    }
    // Freezes whatever size was reached above, so it has to come after both ways of sizing.
    dlg->setFixedSize(dlg->size());
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
    // Cancel starts with the focus, so a stray Enter or space declines instead of saving.
    cancelar->setFocus();
    return dlg;
}

}  // namespace ui
