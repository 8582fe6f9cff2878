/*
 * Paints a chevron over the ordinary combo box and records when a drop-down closes. Opening a list
 * puts an event filter on its popup window, the filter stamps the time when that window hides, and
 * drop_down_just_closed compares the stamp with the present. The stamp is a single static shared
 * by all these boxes.
 */
#include "ui/kit/chevron_combo_box.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QPainter>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace ui {

namespace {
std::chrono::steady_clock::time_point& last_close() {
    static std::chrono::steady_clock::time_point t{};
    return t;
}
}  // namespace

void ChevronComboBox::showPopup() {
    QComboBox::showPopup();
    // The popup's window is what gets hidden, so it is watched instead of the view; the flag keeps
    // later openings from installing the filter again.
    if (QWidget* popup = view() ? view()->window() : nullptr; popup && !watching_popup_) {
        popup->installEventFilter(this);
        watching_popup_ = true;
    }
}

bool ChevronComboBox::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && view() && watched == view()->window())
        last_close() = std::chrono::steady_clock::now();
    return QComboBox::eventFilter(watched, event);
}

bool drop_down_just_closed(std::chrono::milliseconds window) {
    const auto t = last_close();
    // A zero stamp means no list has closed yet; without this test it could pass for a recent
    // closing if the steady clock started shortly before.
    return t != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() - t < window;
}

void ChevronComboBox::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    QRect area = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this);
    // When the style reports no arrow area, the last 26 pixels are used. That width gives a
    // half-width of 5.2 and a pen of 2.08.
    if (area.width() <= 0) area = QRect(width() - 26, 0, 26, height());
    const QPointF c = QRectF(area).center();
    const qreal half = std::clamp(area.width() * 0.2, 3.0, 6.0);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(isEnabled() ? chevron_ : QColor("#A0A0A0"), std::max(1.5, half / 2.5));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(QPolygonF{{c.x() - half, c.y() - half / 2}, {c.x(), c.y() + half / 2}, {c.x() + half, c.y() - half / 2}});
}

}  // namespace ui
