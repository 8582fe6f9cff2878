#pragma once
// One widget scale for the main window. Qt has no global factor applied to the
// size and the font of every widget, so widgets register here what they were
// given at the base scale (a font in pixels, a fixed size, margins, spacing) and
// set_factor() applies the factor to all of them at once. The record grid is not
// registered: its fonts and row height stay as they are at every scale.
//
//     w.ui_scale.font(label, {"Arial", 17, true});
//     w.ui_scale.fixed_size(entry, 160, 34);
//
// UI thread only. Widgets that are destroyed drop out by themselves.

#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QFont;
class QLayout;
class QObject;
class QWidget;

namespace ui {

// A font as the layout asks for it: family, size in pixels at scale 1.0, weight.
struct UiFont {
    QString family = "Roboto";
    int px = 16;
    bool bold = false;
};

// The font at the given factor (family fall-backs come from the theme's
// substitutions: "Arial" -> "Liberation Sans", ...).
QFont make_font(const UiFont& font, double factor = 1.0);

class UiScale {
public:
    double factor() const { return factor_; }
    // Applies the factor to every registered widget (1.0: the base sizes).
    void set_factor(double factor);
    // base pixels at the current factor (at least 1 for a positive base).
    int px(int base) const;

    // Each call applies at once and again at every set_factor. A size of -1
    // leaves that dimension alone.
    void font(QWidget* widget, const UiFont& font);
    void fixed_size(QWidget* widget, int width, int height);
    void fixed_width(QWidget* widget, int width) { fixed_size(widget, width, -1); }
    void fixed_height(QWidget* widget, int height) { fixed_size(widget, -1, height); }
    void minimum_size(QWidget* widget, int width, int height);
    void contents_margins(QWidget* widget, int left, int top, int right, int bottom);
    void margins(QLayout* layout, int left, int top, int right, int bottom);
    void spacing(QLayout* layout, int spacing);
    // Anything else: apply(factor) now and at every change, while target lives.
    void custom(QObject* target, std::function<void(double)> apply);

    std::size_t registered() const;

private:
    struct Entry {
        QPointer<QObject> target;
        std::function<void(QObject*, double)> apply;
    };
    void add(QObject* target, std::function<void(QObject*, double)> apply);

    std::vector<Entry> entries_;
    double factor_ = 1.0;
};

}  // namespace ui
