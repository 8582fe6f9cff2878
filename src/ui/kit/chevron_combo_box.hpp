#pragma once
// A combo box that draws its own down arrow. The window's style sheet gives
// combo boxes a flat drop-down area without an arrow image, so the combo boxes
// of the window are of this kind.

#include <QColor>
#include <QComboBox>

#include <chrono>

namespace ui {

class ChevronComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ChevronComboBox(QWidget* parent = nullptr, QColor chevron = QColor("#565B5E"))
        : QComboBox(parent), chevron_(chevron) {}

    void set_chevron_color(const QColor& color) {
        chevron_ = color;
        update();
    }

    // The list records when it closes, however it closes: see drop_down_just_closed.
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QColor chevron_;
    bool watching_popup_ = false;
};

// True while a drop-down of the program closed less than `window` ago. Under X11
// the Escape that closes an open list reaches the window's own Escape once the
// list is gone; the window then leaves that key alone.
bool drop_down_just_closed(std::chrono::milliseconds window = std::chrono::milliseconds(300));

}  // namespace ui
