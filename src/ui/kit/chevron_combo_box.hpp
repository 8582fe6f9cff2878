#pragma once
// A combo box that draws its own down arrow. The window's style sheet gives
// combo boxes a flat drop-down area without an arrow image, so the combo boxes
// of the window are of this kind.

#include <QColor>
#include <QComboBox>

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor chevron_;
};

}  // namespace ui
