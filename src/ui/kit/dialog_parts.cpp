/*
 * Builds styled buttons, labels, check boxes and scrolling lists, and empties layouts so their
 * rows can be built again. Colours reach buttons, labels and lists through style sheets, while the
 * check box is painted by hand with a drawing function that other painters can call too. Widgets
 * are handed to their Qt parent, which owns them.
 */
#include "ui/kit/dialog_parts.hpp"

#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace {
constexpr int kLadoCaixa = 22;
constexpr int kEspacoTexto = 8;
}  // namespace

void pintar_botao(QPushButton* botao, const QString& cor, const QString& hover) {
    if (!botao) return;
    // The sheet replaces the button's previous one entirely, so calling this again recolours a
    // button without leftovers.
    botao->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; "
                                        "border-radius: 6px; padding: 0 8px; }"
                                        "QPushButton:hover { background: %2; }"
                                        "QPushButton:disabled { background: #A0A0A0; color: #F0F0F0; }")
                             .arg(cor, hover));
}

QPushButton* botao_cor(QWidget* parent, const QString& texto, const QString& cor, const QString& hover,
                       const UiFont& fonte) {
    auto* b = new QPushButton(texto, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(make_font(fonte));
    pintar_botao(b, cor, hover);
    return b;
}

QLabel* rotulo(QWidget* parent, const QString& texto, const UiFont& fonte, const QString& cor) {
    auto* l = new QLabel(texto, parent);
    l->setFont(make_font(fonte));
    // Without a colour no sheet is set, and the label keeps the look it inherits.
    if (!cor.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(cor));
    return l;
}

CaixaMarcacao::CaixaMarcacao(const QString& texto, QWidget* parent, const QString& cor, const QString& hover)
    : QCheckBox(texto, parent), cor_(cor), hover_(hover) {
    setCursor(Qt::PointingHandCursor);
    // Makes the widget repaint when the mouse enters or leaves; paintEvent reads underMouse and
    // would otherwise show a stale hover colour.
    setAttribute(Qt::WA_Hover);
}

void desenhar_caixa_marcacao(QPainter& p, const QRectF& quadro, bool marcada, bool sob, const QColor& cor,
                             const QColor& hover, const QColor& contorno_sob) {
    const qreal lado = quadro.height();
    if (marcada) {
        const QColor c = sob ? hover : cor;
        p.setPen(QPen(c, 2));
        p.setBrush(c);
    } else {
        p.setPen(QPen(sob ? contorno_sob : QColor("#979DA2"), 2));
        p.setBrush(QColor("#F9F9FA"));
    }
    // The inset of 1 keeps the 2-wide outline inside the square: a side of 22 gives a 20 by 20
    // rectangle whose stroke reaches exactly the edge. The corner radius is then 3.96.
    p.drawRoundedRect(quadro.adjusted(1, 1, -1, -1), lado * 0.18, lado * 0.18);
    if (!marcada) return;
    // The tick scales with the side, 2.42 wide at 22, and never gets thinner than 1.6 in small
    // squares.
    QPen tique(Qt::white, std::max(1.6, lado * 0.11));
    tique.setCapStyle(Qt::RoundCap);
    tique.setJoinStyle(Qt::RoundJoin);
    p.setPen(tique);
    const QPointF o = quadro.topLeft();
    p.drawPolyline(QPolygonF{o + QPointF(lado * 0.26, lado * 0.52), o + QPointF(lado * 0.43, lado * 0.69),
                             o + QPointF(lado * 0.75, lado * 0.33)});
}

QSize CaixaMarcacao::sizeHint() const {
    const QFontMetrics fm(font());
    // A caption 100 wide needs 8 + 100 + 2 = 110, for a total width of 134. Without a caption only
    // the square and its margin count.
    const int texto = text().isEmpty() ? 0 : kEspacoTexto + fm.horizontalAdvance(text()) + 2;
    return {kLadoCaixa + 2 + texto, std::max(kLadoCaixa + 4, fm.height() + 4)};
}

void CaixaMarcacao::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal lado = kLadoCaixa;
    // The square is centred vertically. The caption starts at 22 + 2 + 8 = 32, matching the room
    // that sizeHint reserves.
    const QRectF quadro(1, (height() - lado) / 2.0, lado, lado);
    desenhar_caixa_marcacao(p, quadro, isChecked(), underMouse(), cor_, hover_, hover_);
    if (!text().isEmpty()) {
        p.setPen(isEnabled() ? QColor("#1A1A1A") : QColor("#8A8A8A"));
        p.setFont(font());
        const QRectF area(lado + 2 + kEspacoTexto, 0, width() - lado - 2 - kEspacoTexto, height());
        p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

ListaRolavel lista_rolavel(QWidget* parent, const QString& nome) {
    ListaRolavel l;
    l.area = new QScrollArea(parent);
    l.area->setObjectName(nome);
    // The content follows the width of the visible area; with the horizontal bar off, anything
    // wider is cut.
    l.area->setWidgetResizable(true);
    l.area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Selecting by object name keeps the border and background off the widgets placed inside.
    l.area->setStyleSheet(QStringLiteral("QScrollArea#%1 { background: #FFFFFF; border: 1px solid #C8C8C8; "
                                         "border-radius: 6px; }")
                              .arg(nome));
    l.conteudo = new QWidget;
    l.conteudo->setObjectName(nome + "_conteudo");
    l.conteudo->setStyleSheet(QStringLiteral("QWidget#%1_conteudo { background: #FFFFFF; }").arg(nome));
    l.linhas = new QVBoxLayout(l.conteudo);
    l.linhas->setContentsMargins(10, 8, 10, 8);
    l.linhas->setSpacing(4);
    // The content was created without a parent; from here the scroll area owns it.
    l.area->setWidget(l.conteudo);
    return l;
}

void esvaziar_layout(QLayout* layout) {
    if (!layout) return;
    // takeAt hands the item over, so it must be deleted here. That does not delete a widget it
    // holds, hence the separate handling.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the window at once; deleted later, since the widget whose
            // click rebuilt the layout may be among them.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // For a nested layout the item is the layout itself: it is emptied first, and the delete
        // below then frees it.
        if (QLayout* filho = item->layout()) esvaziar_layout(filho);
        delete item;
    }
}

}  // namespace ui
