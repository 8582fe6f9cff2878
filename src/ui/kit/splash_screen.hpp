#pragma once
// The start-up card: a small borderless window, always on top, with the word
// "Iniciando" and a running bar on a rounded white card. No logo, no other text.

#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace ui {

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int LARGURA = 300;
    static constexpr int ALTURA = 120;
    static constexpr int PASSO_BARRA_MS = 12;

    explicit SplashScreen(QWidget* owner);

    // Holds the card above every other window, or stops doing so.
    void manter_no_topo(bool sim);
    // Steps the running bar has taken so far.
    int passos_barra() const { return passos_; }

    // The card's outline: the corners of the twelve-point polygon smoothed as
    // parabolic arcs through the midpoints of its sides.
    static std::vector<QPointF> pontos_cartao();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer barra_;
    int passos_ = 0;
};

}  // namespace ui
