/*
 * Keeps a list of weakly held objects, each with a function that recomputes one property from its
 * base value. The public setters wrap such a function and pass it to add(), which runs it at once
 * and stores it for set_factor() to replay. Every replay starts from the base value, so rounding
 * never builds up over repeated changes.
 */
#include "ui/kit/ui_scale.hpp"

#include <QFont>
#include <QLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

int scaled(int base, double factor) {
    // Zero and negative values pass through unscaled. A positive size never shrinks to 0: 34 at
    // 1.25 is 42.5 and gives 43, while 1 at 0.3 gives 1.
    if (base <= 0) return base;
    return std::max(1, static_cast<int>(std::lround(base * factor)));
}

}  // namespace

QFont make_font(const UiFont& font, double factor) {
    QFont f(font.family);
    f.setPixelSize(scaled(font.px, factor));
    f.setBold(font.bold);
    return f;
}

void UiScale::set_factor(double factor) {
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0)) return;
    factor_ = factor;
    std::erase_if(entries_, [](const Entry& e) { return e.target.isNull(); });
    // Runs in order of registration, so the later of two entries for one property wins. An apply
    // function must not register anything here: growing entries_ would invalidate this loop.
    for (auto& e : entries_) {
        if (e.target) e.apply(e.target.data(), factor_);
    }
}

int UiScale::px(int base) const { return scaled(base, factor_); }

void UiScale::add(QObject* target, std::function<void(QObject*, double)> apply) {
    if (!target) return;
    apply(target, factor_);
    entries_.push_back({QPointer<QObject>(target), std::move(apply)});
}

void UiScale::font(QWidget* widget, const UiFont& font) {
    add(widget, [font](QObject* o, double f) { static_cast<QWidget*>(o)->setFont(make_font(font, f)); });
}

void UiScale::fixed_size(QWidget* widget, int width, int height) {
    add(widget, [width, height](QObject* o, double f) {
        auto* w = static_cast<QWidget*>(o);
        if (width >= 0) w->setFixedWidth(scaled(width, f));
        if (height >= 0) w->setFixedHeight(scaled(height, f));
    });
}

void UiScale::minimum_size(QWidget* widget, int width, int height) {
    add(widget, [width, height](QObject* o, double f) {
        auto* w = static_cast<QWidget*>(o);
        if (width >= 0) w->setMinimumWidth(scaled(width, f));
        if (height >= 0) w->setMinimumHeight(scaled(height, f));
    });
}

void UiScale::contents_margins(QWidget* widget, int left, int top, int right, int bottom) {
    add(widget, [=](QObject* o, double f) {
        static_cast<QWidget*>(o)->setContentsMargins(scaled(left, f), scaled(top, f), scaled(right, f),
                                                     scaled(bottom, f));
    });
}

void UiScale::margins(QLayout* layout, int left, int top, int right, int bottom) {
    add(layout, [=](QObject* o, double f) {
        static_cast<QLayout*>(o)->setContentsMargins(scaled(left, f), scaled(top, f), scaled(right, f),
                                                     scaled(bottom, f));
    });
}

void UiScale::spacing(QLayout* layout, int spacing) {
    add(layout, [spacing](QObject* o, double f) { static_cast<QLayout*>(o)->setSpacing(scaled(spacing, f)); });
}

void UiScale::custom(QObject* target, std::function<void(double)> apply) {
    if (!apply) return;
    // The target only sets how long the entry lives; the function itself receives just the factor.
    add(target, [apply = std::move(apply)](QObject*, double f) { apply(f); });
}

std::size_t UiScale::registered() const {
    // Entries of destroyed targets stay in the list until the next set_factor(), so they are
    // skipped here.
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.target.isNull(); }));
}

}  // namespace ui
