/*
 * Paints the start-up card and moves its bar. A timer started in the constructor counts steps and
 * asks for a repaint of the bar's area; paintEvent derives the bar's position from that count
 * alone. The timer needs the event loop, so the bar stands still while the UI thread is busy.
 */
#include "ui/kit/splash_screen.hpp"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace ui {

namespace {

constexpr double kX0 = 6, kY0 = 6, kX1 = 294, kY1 = 114, kRaio = 16;
constexpr QRectF kBarra(60, 80, 180, 6);
constexpr double kTrechoBarra = 54;  // length of the running piece of the bar
constexpr double kAvancoPasso = 2;   // pixels per step

const QColor kFundo("#eef2f6");

}  // namespace

SplashScreen::SplashScreen(QWidget* owner)
    : QWidget(owner, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("splash_screen");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(LARGURA, ALTURA);
    QPalette p = palette();
    p.setColor(QPalette::Window, kFundo);
    setPalette(p);
    setAutoFillBackground(true);
    barra_.setInterval(PASSO_BARRA_MS);
    connect(&barra_, &QTimer::timeout, this, [this] {
        ++passos_;
        // One pixel wider on each side, so that antialiased edges are repainted too.
        update(kBarra.toAlignedRect().adjusted(-1, -1, 1, 1));
    });
    barra_.start();
}

void SplashScreen::manter_no_topo(bool sim) {
    // Read before the flag changes, because setWindowFlag hides the window; a card that was hidden
    // stays hidden.
    const bool visivel = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, sim);
    if (visivel) show();
    if (sim) raise();
}

std::vector<QPointF> SplashScreen::pontos_cartao() {
    // Clockwise from the top left, three points per corner. The neighbours 16 away from a corner
    // keep the sides straight: around (294, 6) the arc runs only from (286, 6) to (294, 14).
    return {{kX0 + kRaio, kY0}, {kX1 - kRaio, kY0}, {kX1, kY0},         {kX1, kY0 + kRaio},
            {kX1, kY1 - kRaio}, {kX1, kY1},         {kX1 - kRaio, kY1}, {kX0 + kRaio, kY1},
            {kX0, kY1},         {kX0, kY1 - kRaio}, {kX0, kY0 + kRaio}, {kX0, kY0}};
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), kFundo);

    // The card: a closed smoothed polygon, each point the control of an arc
    // between the midpoints of its two sides.
    const auto pts = pontos_cartao();
    const std::size_t n = pts.size();
    auto meio = [&](std::size_t a, std::size_t b) { return (pts[a] + pts[b]) / 2.0; };
    QPainterPath cartao;
    cartao.moveTo(meio(n - 1, 0));
    // The modulo joins the last point to the first, so the path ends at its starting midpoint,
    // (14, 6).
    for (std::size_t i = 0; i < n; ++i) cartao.quadTo(pts[i], meio(i, (i + 1) % n));
    cartao.closeSubpath();
    p.setPen(QPen(QColor("#cbd5e1"), 1));
    p.setBrush(QColor("#ffffff"));
    p.drawPath(cartao);

    QFont fonte("Segoe UI");
    fonte.setPointSize(16);
    fonte.setBold(true);
    p.setFont(fonte);
    p.setPen(QColor("#111827"));
    p.drawText(QRectF(0, 36 - 20, LARGURA, 40), Qt::AlignCenter, "Iniciando");

    // The running bar: a piece sliding along the track, coming round again.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#e2e8f0"));
    p.drawRoundedRect(kBarra, 3, 3);
    // One lap is 180 + 54 = 234 pixels, or 117 steps of 2. The piece starts wholly left of the
    // track, at x = 6, and leaves wholly on the right.
    const double curso = kBarra.width() + kTrechoBarra;
    const double inicio = kBarra.left() - kTrechoBarra + std::fmod(passos_ * kAvancoPasso, curso);
    QRectF trecho(inicio, kBarra.top(), kTrechoBarra, kBarra.height());
    // Cuts off what lies outside the track: at step 100 the piece spans 206 to 260 and 206 to 240
    // is drawn. At step 0 nothing is left to draw.
    trecho = trecho.intersected(kBarra);
    if (!trecho.isEmpty()) {
        p.setBrush(QColor("#3B8ED0"));
        p.drawRoundedRect(trecho, 3, 3);
    }
}

}  // namespace ui
