#pragma once
// Small pieces the settings and model windows are built from: flat coloured
// buttons with a hover colour, labels in a given font and colour, check boxes
// drawn as a coloured rounded square with a tick, and a white scrolling list.

#include <QCheckBox>
#include <QString>

#include "ui/kit/ui_scale.hpp"

class QLabel;
class QPainter;
class QRectF;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace ui {

// A flat button in `cor` (any CSS colour: "green", "#34495e"), `hover` under
// the mouse, white text, rounded corners. A disabled button is grey.
QPushButton* botao_cor(QWidget* parent, const QString& texto, const QString& cor, const QString& hover,
                       const UiFont& fonte = {"Arial", 14, true});
// Gives an existing button those colours.
void pintar_botao(QPushButton* botao, const QString& cor, const QString& hover);

QLabel* rotulo(QWidget* parent, const QString& texto, const UiFont& fonte, const QString& cor = QString());

// The square of the program's check boxes in `quadro`: a rounded square filled
// with `cor` and a white tick when on (`hover` under the mouse); light with a
// grey border when off (the border `contorno_sob` under the mouse).
void desenhar_caixa_marcacao(QPainter& p, const QRectF& quadro, bool marcada, bool sob, const QColor& cor,
                             const QColor& hover, const QColor& contorno_sob);

// A check box drawn in `cor` (on) with `hover` under the mouse; its caption at
// the right. The whole widget takes the click.
class CaixaMarcacao : public QCheckBox {
public:
    CaixaMarcacao(const QString& texto, QWidget* parent, const QString& cor = "#1E90FF",
                  const QString& hover = "#104E8B");
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override;

private:
    QColor cor_, hover_;
};

// A white scrolling list with a thin border; rows go into the returned layout.
struct ListaRolavel {
    QScrollArea* area = nullptr;
    QWidget* conteudo = nullptr;
    QVBoxLayout* linhas = nullptr;
};
ListaRolavel lista_rolavel(QWidget* parent, const QString& nome);

// Removes every widget and sub-layout of a layout (widgets are deleted).
void esvaziar_layout(QLayout* layout);

}  // namespace ui
