// Keeping the window fitted to the screen: root window size, the left panel's
// width, the automatic widget scale and the grid's column widths.

#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ui/main_window.hpp"
#include "ui/window/ui_ops_interface.hpp"

namespace ui {

namespace {

// Computes window geometry, panel width, widget scale and column widths, then applies them to the
// live widgets. The rules in the first half are pure functions of plain numbers; the operations
// below measure the widgets, hand the figures to those rules and set what comes back. The scale
// fit works in small steps: it changes the factor, lets the layout settle and measures again until
// a step no longer matters. Flags on MainWindow stop the scale fit and the column fit from
// re-entering themselves.
constexpr int kMinColumnWidth = 40;
constexpr int kMissingBaseWidth = 80;
constexpr int kSurplusColumnDefault = 130;
constexpr const char* kSurplusColumn = "PROP. (ORIGEM)";

constexpr double kScaleMin = 0.6;
constexpr double kScaleMax = 1.0;
constexpr int kScaleStepMs = 90;

}  // namespace

// ---- rules ----

RootGeometry root_window_geometry(std::optional<std::pair<int, int>> screen) {
    if (!screen || screen->first <= 0 || screen->second <= 0) return {1200, 850, 0, 0, 1024, 768};
    const auto [W, H] = *screen;
    // On 1920x1080 this gives 1520x850 at 200,115 with a minimum of 1152x594.
    const int w = std::min(1520, std::max(800, static_cast<int>(0.96 * W)));
    const int h = std::min(850, std::max(600, static_cast<int>(0.9 * H)));
    const int x = std::max(0, (W - w) / 2);
    const int y = std::max(0, (H - h) / 2);
    // The minimum is cut to the screen last, so a 640 pixel wide screen gets a minimum of 640 and
    // not 700. The opening size has no such cut: there it stays 800 wide and the clamp on x pins
    // it to the left edge.
    const int min_w = std::min(W, std::max(700, static_cast<int>(0.6 * W)));
    const int min_h = std::min(H, std::max(500, static_cast<int>(0.55 * H)));
    return {w, h, x, y, min_w, min_h};
}

int left_max_for_screen(std::optional<int> screen_width) {
    if (!screen_width || *screen_width <= 0) return 560;
    return std::max(400, static_cast<int>(*screen_width * 0.3));
}

// The cap is applied after the floor and wins: on a 1366 wide screen the cap is 409, so the result
// is 409 although the floor is 420.
int left_panel_min_width(int requested, int left_max) { return std::min(std::max(420, requested), left_max); }

// A ratio from 0.97 to 1.03 counts as fitting and keeps the scale, which is what ends the fit
// loop. At 1.0 with a ratio of 0.5 the floor gives 0.6 and the 20 % limit lifts it to 0.8; the
// next measurement goes on from there.
double next_ui_scale(double current, double ratio) {
    if (ratio > 1.03) return std::min(kScaleMax, current * 1.05);
    if (ratio < 0.97) {
        double next = std::max(kScaleMin, current * ratio);
        // Shrink by at most 20 % a step.
        return std::max(next, current * 0.8);
    }
    return current;
}

// An empty result means the grid keeps its present widths; otherwise there is one width per
// column, in the same order.
std::vector<int> rebalanced_column_widths(const std::vector<std::string>& columns,
                                          const std::map<std::string, int>& base, int available) {
    if (available < 80 || columns.empty()) return {};
    auto base_of = [&](const std::string& c) {
        auto it = base.find(c);
        return it == base.end() ? kMissingBaseWidth : it->second;
    };
    long total = 0;
    for (const auto& c : columns) total += base_of(c);
    if (total <= 0) return {};

    std::vector<int> widths;
    widths.reserve(columns.size());
    if (available < total) {
        // Bases 200, 100, 100 in 300 pixels scale by 0.75 to 150, 75, 75. In 100 pixels the scale
        // stops at 0.35 and the 40 pixel floor applies, so the columns stay wider than the grid.
        const double scale = std::max(0.35, static_cast<double>(available) / static_cast<double>(total));
        for (const auto& c : columns)
            widths.push_back(static_cast<int>(std::max<double>(kMinColumnWidth, base_of(c) * scale)));
    } else {
        const long surplus = available - total;
        for (const auto& c : columns) {
            if (c == kSurplusColumn) {
                auto it = base.find(c);
                // The total counted a missing base as 80, but this column starts from 130. The
                // extra 50 is taken back from the last column below, as far as its floor allows.
                const int b = it == base.end() ? kSurplusColumnDefault : it->second;
                widths.push_back(std::max<int>(kMinColumnWidth, static_cast<int>(b + surplus)));
            } else {
                widths.push_back(std::max(kMinColumnWidth, base_of(c)));
            }
        }
    }
    const long sum = std::accumulate(widths.begin(), widths.end(), 0L);
    // The last column absorbs the truncation: three bases of 100 in 200 pixels give 66 each, and
    // the last becomes 68. It also takes the whole surplus when the surplus column is not
    // displayed.
    if (sum != available) widths.back() = std::max<int>(kMinColumnWidth, static_cast<int>(widths.back() + (available - sum)));
    return widths;
}

// ---- operations ----

void maximizar_tela(MainWindow& w) {
    try {
        if (w.janela_principal) w.janela_principal->showMaximized();
    } catch (...) {
    }
}

void minimizar_tela(MainWindow& w) {
    if (w.janela_principal) w.janela_principal->showMinimized();
}

void _apply_left_width(MainWindow& w) {
    try {
        if (!w.main_layout || !w.left_column || !w.left_content) return;
        int requested = w.left_content->sizeHint().width();
        // A visible scroll bar takes its width from the viewport, so it is added to what the
        // content needs.
        if (auto* bar = w.left_column->verticalScrollBar(); bar && bar->isVisible()) requested += bar->width();
        const int width = left_panel_min_width(requested, w._left_max);
        w.main_layout->setColumnMinimumWidth(0, width);
        w.main_layout->setColumnStretch(0, 0);
        // The cap holds the minimum only: a column of no weight still gets the
        // width its content asks for, so the form is never cut at the right.
        w.left_column->setFixedWidth(std::max(width, requested));
    } catch (...) {
    }
}

void _auto_scale_ui_fit(MainWindow& w) {
    if (w._auto_scale_busy) return;
    w._auto_scale_busy = true;
    // The destructor clears the flag on each early return and on an exception; a flag left set
    // would block every later fit.
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{w._auto_scale_busy};
    try {
        auto* root = w.janela_principal.data();
        // Visible is enough, opaque is not needed: the start-up runs this fit on a fully
        // transparent window.
        if (!root || !root->isVisible() || root->isMinimized()) return;
        if (!w.left_column || !w.left_content) return;
        const int available = w.left_column->viewport()->height();
        const int required = w.left_content->sizeHint().height();
        // Heights this small come from a layout not yet in place; the check also keeps the
        // division below away from zero.
        if (available < 250 || required < 100) return;

        const double ratio = static_cast<double>(available) / static_cast<double>(required);
        const double current = w._ui_scale_value.value_or(1.0);
        const double next = next_ui_scale(current, ratio);
        w._ui_scale_value = next;
        if (std::abs(next - current) > 0.005) {
            w.ui_scale.set_factor(next);
            w.timers.after_idle([&w] { _apply_left_width(w); });
            // The flag is released long before this fires, so the next step can enter. At a scale
            // limit the value stops changing and the chain ends in the other branch.
            w.timers.after(kScaleStepMs, [&w] { _auto_scale_ui_fit(w); });
        } else {
            w.timers.after_idle([&w] { _apply_left_width(w); });
        }
    } catch (...) {
        try {
            w.ui_scale.set_factor(1.0);
        } catch (...) {
        }
    }
}

void _rebalance_tree_columns(MainWindow& w) {
    if (w._tree_resize_guard) return;
    w._tree_resize_guard = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{w._tree_resize_guard};
    try {
        auto* grid = w.treeview_dados.data();
        if (!grid) return;
        const int available = grid->viewport()->width();
        const std::vector<std::string> columns = grid->displayed_columns();
        const std::vector<int> widths = rebalanced_column_widths(columns, w.larguras_colunas, available);
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // Caught per column, so one that refuses its width does not stop the rest.
            try {
                grid->set_column_width(columns[i], widths[i]);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

}  // namespace ui
