/*
 * Collects rows and joins of cells, measures them and draws them on a canvas, either whole or
 * flowing over pages. Row heights are worked out once from the content, and both ways of drawing
 * hand them to the same row-drawing routine, so the measured table is the drawn one. A page flow
 * keeps the cursor that tables and spaces move down, and cuts a table only between groups of
 * joined rows. Unset cell styles take the table's defaults at measuring and again at drawing.
 * Lengths are millimetres, but text is wrapped and fitted in points, hence the conversions.
 */
#include "documents/pdf/pdf_table.hpp"

#include <algorithm>
#include <cmath>

#include "core/text/text_utils.hpp"

namespace pdf_table {

namespace {

using pdf_canvas::mm_to_pt;
using pdf_canvas::pt_to_mm;

// Baseline of a line inside its line box, as a share of the font size beyond
// half the box: capitals sit centred in the box.
constexpr double CAP_HEIGHT = 0.72;
// Slack for comparing sums of doubles: content that exactly fills its room must not be refused
// over a rounding error.
constexpr double EPS = 1e-6;

// CRLF is turned into LF first, otherwise a "\r" would stay at the end of each line and be handed
// to the canvas.
std::vector<std::string> split_lines(const std::string& text) {
    return text::split(text::replace_all(text, "\r\n", "\n"), "\n");
}

}  // namespace

// ---- cells ----

Cell Cell::plain(std::string text) {
    Cell c;
    c.kind = Kind::Text;
    c.text = std::move(text);
    return c;
}

Cell Cell::paragraph(std::string text, WrapMode wrap) {
    Cell c;
    c.kind = Kind::Paragraph;
    c.text = std::move(text);
    c.wrap = wrap;
    return c;
}

Cell Cell::picture(fs::path file, double w_mm, double h_mm, std::string fallback) {
    Cell c;
    c.kind = Kind::Image;
    c.image = std::move(file);
    c.image_w_mm = w_mm;
    c.image_h_mm = h_mm;
    c.text = std::move(fallback);
    return c;
}

// Setting a size also detaches the cell from the style's leading: `resolve` then derives the
// leading from this size unless `with_leading` gives one.
Cell& Cell::with_font(Font f, double size) {
    font = f;
    size_pt = size;
    return *this;
}
Cell& Cell::with_leading(double pt) {
    leading_pt = pt;
    return *this;
}
Cell& Cell::with_align(Align a) {
    align = a;
    return *this;
}
Cell& Cell::with_valign(VAlign v) {
    valign = v;
    return *this;
}
Cell& Cell::with_color(Color c) {
    color = c;
    return *this;
}
Cell& Cell::with_fill(Color c) {
    fill = c;
    return *this;
}

// ---- the table ----

struct TableLayout::Resolved {
    Font font;
    double size, leading;
    Align align;
    VAlign valign;
    Color color;
};

TableLayout::TableLayout(std::vector<double> column_widths_mm, TableStyle style)
    : widths_(std::move(column_widths_mm)), style_(style) {}

std::size_t TableLayout::add_row(std::vector<Cell> cells, std::optional<double> height_mm) {
    // Every row holds exactly one cell per column from here on; measuring and drawing index
    // `cells` by column without a check.
    cells.resize(widths_.size());
    rows_.push_back({std::move(cells), height_mm, std::nullopt});
    return rows_.size() - 1;
}

// A row or column that does not exist throws std::out_of_range.
Cell& TableLayout::cell(std::size_t row, std::size_t column) { return rows_.at(row).cells.at(column); }
const Cell& TableLayout::cell(std::size_t row, std::size_t column) const { return rows_.at(row).cells.at(column); }
void TableLayout::set_row_height(std::size_t row, std::optional<double> height_mm) {
    rows_.at(row).height_mm = height_mm;
}
void TableLayout::fill_row(std::size_t row, Color c) { rows_.at(row).fill = c; }

// The corners may come in any order. The right column is pulled back to the last one before the
// single-cell test, so in a table of 3 columns a join from column 2 to 5 within one row is no join
// and is not stored.
void TableLayout::span(std::size_t col0, std::size_t row0, std::size_t col1, std::size_t row1) {
    if (col1 < col0) std::swap(col0, col1);
    if (row1 < row0) std::swap(row0, row1);
    col1 = std::min(col1, widths_.empty() ? 0 : widths_.size() - 1);
    if (col0 == col1 && row0 == row1) return;
    spans_.push_back({col0, row0, col1, row1});
}

double TableLayout::width_mm() const {
    double w = 0;
    for (double c : widths_) w += c;
    return w;
}

TableLayout::Resolved TableLayout::resolve(const Cell& c) const {
    Resolved r;
    r.font = c.font.value_or(style_.font);
    r.size = c.size_pt.value_or(style_.size_pt);
    // The cell's own leading wins; next, a cell with its own size gets 1.2 times that size, even
    // if the style sets a leading. With a style leading of 11, a cell of size 8 gets 9.6 and a
    // cell without a size gets 11.
    r.leading = c.leading_pt                        ? *c.leading_pt
                : (c.size_pt || !style_.leading_pt) ? r.size * LEADING_FACTOR
                                                    : *style_.leading_pt;
    r.align = c.align.value_or(style_.align);
    r.valign = c.valign.value_or(style_.valign);
    r.color = c.color.value_or(style_.color);
    return r;
}

// Finds a join by its top-left cell only; for the other cells of the block it answers null, and
// `covered` is the one that tells they are hidden.
const TableLayout::Span* TableLayout::span_at(std::size_t row, std::size_t col) const {
    for (const Span& s : spans_)
        if (s.row0 == row && s.col0 == col) return &s;
    return nullptr;
}

// True for the cells of a join other than its top-left one. A join of 2 x 2 cells covers three;
// the fourth carries the content, fill and outline of the block.
bool TableLayout::covered(std::size_t row, std::size_t col) const {
    for (const Span& s : spans_)
        if (row >= s.row0 && row <= s.row1 && col >= s.col0 && col <= s.col1 && !(row == s.row0 && col == s.col0))
            return true;
    return false;
}

double TableLayout::cell_width(std::size_t col0, std::size_t col1) const {
    double w = 0;
    for (std::size_t c = col0; c <= col1 && c < widths_.size(); ++c) w += widths_[c];
    return w;
}

// The height the cell would like at this width. One line of 10 pt text with the default style
// takes 12 pt of leading and 6 pt of padding, 18 pt or 6.35 mm. Empty text still counts one line,
// and so does a picture without a height, whose size depends on the row.
double TableLayout::natural_height(const Cell& c, double width_mm) const {
    const Resolved r = resolve(c);
    const double pads = pt_to_mm(style_.pad_top_pt + style_.pad_bottom_pt);
    const double inner_w = mm_to_pt(width_mm) - style_.pad_left_pt - style_.pad_right_pt;
    std::size_t lines = 1;
    switch (c.kind) {
        case Cell::Kind::Empty: break;
        case Cell::Kind::Text: lines = std::max<std::size_t>(1, split_lines(c.text).size()); break;
        case Cell::Kind::Paragraph:
            lines = std::max<std::size_t>(1, pdf_canvas::wrap_text(c.text, r.font, r.size, inner_w, c.wrap).size());
            break;
        case Cell::Kind::Image:
            if (c.image_h_mm > 0) return c.image_h_mm + pads;
            break;
    }
    return pt_to_mm(lines * r.leading) + pads;
}

// Works in two passes: first each row by itself, then the joins over several rows, which can only
// be judged once the heights of their rows are known.
std::vector<double> TableLayout::row_heights_mm() const {
    std::vector<double> h(rows_.size(), 0.0);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (rows_[r].height_mm) {
            h[r] = *rows_[r].height_mm;
            continue;
        }
        for (std::size_t c = 0; c < widths_.size(); ++c) {
            if (covered(r, c)) continue;
            const Span* s = span_at(r, c);
            if (s && s->row1 > s->row0) continue;  // measured below, over its rows
            const double w = s ? cell_width(s->col0, s->col1) : widths_[c];
            h[r] = std::max(h[r], natural_height(rows_[r].cells[c], w));
        }
    }
    // Cells joined over rows: the last natural row of the join takes what is missing.
    for (const Span& s : spans_) {
        // Joins within one row were already measured above at their full width.
        if (s.row1 == s.row0 || s.row0 >= rows_.size()) continue;
        const std::size_t last = std::min(s.row1, rows_.size() - 1);
        double have = 0;
        for (std::size_t r = s.row0; r <= last; ++r) have += h[r];
        // Joins are taken in the order they were added, and each sees what earlier ones have
        // added. A join needing 20 mm over two natural rows of 6 mm has 12, so the lower row grows
        // by 8 to 14.
        const double need = natural_height(rows_[s.row0].cells[s.col0], cell_width(s.col0, s.col1));
        if (need <= have + EPS) continue;
        // Walks up from the bottom of the join past the fixed rows, since only a natural row may
        // grow.
        std::size_t grow = last;
        while (grow > s.row0 && rows_[grow].height_mm) --grow;
        if (rows_[grow].height_mm) continue;  // every row fixed: the cell is cut
        h[grow] += need - have;
    }
    return h;
}

double TableLayout::height_mm() const {
    double t = 0;
    for (double h : row_heights_mm()) t += h;
    return t;
}

double TableLayout::draw(Canvas& canvas, double left_mm, double top_mm) const {
    const std::vector<double> heights = row_heights_mm();
    return draw_rows(canvas, heights, 0, rows_.size(), left_mm, top_mm);
}

// Repeats until nothing changes, because a join that stretches the group can bring in a row where
// another join starts. With joins over rows 0-1 and 1-3, the group of row 0 first ends at 2 and
// then at 4 (exclusive).
std::size_t TableLayout::group_end(std::size_t row) const {
    std::size_t end = row + 1;
    bool grown = true;
    while (grown) {
        grown = false;
        for (const Span& s : spans_)
            if (s.row0 < end && s.row1 >= end && s.row1 + 1 > end) {
                end = std::min(s.row1 + 1, rows_.size());
                grown = true;
            }
    }
    return end;
}

// Paints in layers, and the order matters: row fills, cell fills over them, contents, then the
// grid, so that no fill hides text or a line. Heights come from the caller and are indexed by
// table row, not counted from `first`.
double TableLayout::draw_rows(Canvas& canvas, const std::vector<double>& heights, std::size_t first, std::size_t last,
                              double left_mm, double top_mm) const {
    // Only the entries from `first` to `last` hold real positions; the others stay at `top_mm` and
    // must not be used.
    std::vector<double> tops(rows_.size() + 1, top_mm);
    for (std::size_t r = first; r < last; ++r) tops[r + 1] = tops[r] + heights[r];
    // One entry more than there are columns, so `lefts[c + 1]` is the right edge of column c, the
    // last one included.
    std::vector<double> lefts(widths_.size() + 1, left_mm);
    for (std::size_t c = 0; c < widths_.size(); ++c) lefts[c + 1] = lefts[c] + widths_[c];
    const double total_w = lefts.back() - left_mm;

    // The block a cell is drawn over, clipped to the rows drawn now.
    struct Box {
        double x, t, w, h;
    };
    auto box_of = [&](std::size_t r, std::size_t c) {
        const Span* s = span_at(r, c);
        const std::size_t c1 = s ? std::min(s->col1, widths_.size() - 1) : c;
        // A join is cut at `last`, as the tops beyond it are not set. This happens when heading
        // rows are repeated and a join reaches below them.
        const std::size_t r1 = s ? std::min(s->row1 + 1, last) : r + 1;
        return Box{lefts[c], tops[r], lefts[c1 + 1] - lefts[c], tops[r1] - tops[r]};
    };

    for (std::size_t r = first; r < last; ++r)
        if (rows_[r].fill) canvas.rect(left_mm, tops[r], total_w, heights[r], 0, std::nullopt, rows_[r].fill);
    for (std::size_t r = first; r < last; ++r)
        for (std::size_t c = 0; c < widths_.size(); ++c) {
            if (covered(r, c) || !rows_[r].cells[c].fill) continue;
            const Box b = box_of(r, c);
            canvas.rect(b.x, b.t, b.w, b.h, 0, std::nullopt, rows_[r].cells[c].fill);
        }
    for (std::size_t r = first; r < last; ++r)
        for (std::size_t c = 0; c < widths_.size(); ++c) {
            if (covered(r, c)) continue;
            const Box b = box_of(r, c);
            draw_content(canvas, rows_[r].cells[c], b.x, b.t, b.w, b.h);
        }
    if (style_.grid_pt > 0) {
        // One box for each visible cell, so a join gets its outer outline and no lines inside.
        std::vector<Canvas::Box> grade;
        grade.reserve((last - first) * widths_.size());
        for (std::size_t r = first; r < last; ++r)
            for (std::size_t c = 0; c < widths_.size(); ++c) {
                if (covered(r, c)) continue;
                const Box b = box_of(r, c);
                grade.push_back({b.x, b.t, b.w, b.h});
            }
        canvas.stroke_rects(grade, style_.grid_pt, style_.grid_color);
    }
    return tops[last] - top_mm;
}

// Places the content inside the padding. A picture that cannot be drawn falls through to the text
// code below with its fallback, which is split at line breaks but not wrapped.
void TableLayout::draw_content(Canvas& canvas, const Cell& c, double x, double t, double w, double h) const {
    if (c.kind == Cell::Kind::Empty) return;
    const Resolved r = resolve(c);
    const double ix = x + pt_to_mm(style_.pad_left_pt), it = t + pt_to_mm(style_.pad_top_pt);
    const double iw = w - pt_to_mm(style_.pad_left_pt + style_.pad_right_pt);
    const double ih = h - pt_to_mm(style_.pad_top_pt + style_.pad_bottom_pt);
    // Top edge for content of the given height. Content higher than the inner box sticks out below
    // for Top, above for Bottom and equally on both sides for Middle.
    auto top_of = [&](double content_h) {
        switch (r.valign) {
            case VAlign::Top: return it;
            case VAlign::Bottom: return it + ih - content_h;
            case VAlign::Middle: break;
        }
        return it + (ih - content_h) / 2;
    };

    if (c.kind == Cell::Kind::Image) {
        const double bw = c.image_w_mm > 0 ? c.image_w_mm : iw, bh = c.image_h_mm > 0 ? c.image_h_mm : ih;
        const double bx = r.align == Align::Left ? ix : r.align == Align::Right ? ix + iw - bw : ix + (iw - bw) / 2;
        // The error_code form keeps a failed file check from throwing; the cell then prints its
        // fallback.
        std::error_code ec;
        if (!c.image.empty() && fs::is_regular_file(c.image, ec)) {
            try {
                canvas.image_fit(c.image, bx, top_of(bh), bw, bh);
                return;
            } catch (const pdf_canvas::PdfError&) {
                // an unreadable picture prints its fallback text
            }
        }
        if (c.text.empty()) return;
    }

    std::vector<std::string> lines;
    if (c.kind == Cell::Kind::Paragraph) {
        const double inner_w_pt = mm_to_pt(iw);
        lines = pdf_canvas::wrap_text(c.text, r.font, r.size, inner_w_pt, c.wrap);
        // At least one line is kept however low the row is. The slack matters when the height is
        // an exact multiple: 36 pt at a leading of 12 must give 3 lines even if the conversion
        // yields 35.9999999.
        const auto fit = static_cast<std::size_t>(std::max(1.0, std::floor((mm_to_pt(ih) + EPS) / r.leading)));
        if (lines.size() > fit) {
            // The lines that fit; the last one carries on with the rest, cut with "...".
            std::string last = lines[fit - 1];
            // Lines wrapped at words need a space between them again when joined; for other wrap
            // modes they are put together directly.
            const char* joint = c.wrap == WrapMode::Words ? " " : "";
            for (std::size_t i = fit; i < lines.size(); ++i) last += joint + lines[i];
            lines.resize(fit);
            lines.back() = pdf_canvas::fit_text(last, r.font, r.size, inner_w_pt);
        }
    } else {
        // Plain text is never cut: all its lines are drawn, even in a fixed row too low for them.
        lines = split_lines(c.text);
    }
    if (lines.empty()) return;
    const double lead = pt_to_mm(r.leading);
    const double top = top_of(lead * static_cast<double>(lines.size()));
    // Distance from the top of a line box to its baseline. With a leading of 12 pt and a size of
    // 10, (12 + 7.2) / 2 = 9.6 pt, which leaves 2.4 pt above and below the capitals.
    const double baseline = (lead + pt_to_mm(r.size) * CAP_HEIGHT) / 2;
    // The anchor that goes with the alignment passed to the canvas: left edge, right edge or
    // centre of the inner box.
    const double tx = r.align == Align::Left ? ix : r.align == Align::Right ? ix + iw : ix + iw / 2;
    for (std::size_t i = 0; i < lines.size(); ++i)
        canvas.text(tx, top + lead * static_cast<double>(i) + baseline, lines[i], r.font, r.size, r.color, r.align);
}

// ---- flowing over pages ----

PageFlow::PageFlow(Canvas& canvas, PageFrame frame, PageCallback on_page_begun)
    : canvas_(canvas), frame_(frame), on_page_begun_(std::move(on_page_begun)) {}

// The cursor and page number are set before the callback runs, so it sees the state of the new
// page; the first page is number 1.
void PageFlow::new_page() {
    canvas_.begin_page(frame_.width_mm, frame_.height_mm);
    ++pages_;
    cursor_ = frame_.top_mm;
    if (on_page_begun_) on_page_begun_(canvas_, pages_);
}

// Negative after a group taller than the page has been drawn, which makes whatever comes next
// start a new page.
double PageFlow::room_mm() const { return frame_.height_mm - frame_.bottom_mm - cursor_; }

void PageFlow::space(double mm) {
    if (pages_ == 0) new_page();
    if (mm > room_mm() + EPS) {
        new_page();
        return;
    }
    cursor_ += mm;
}

void PageFlow::table(const TableLayout& table, Align placement) {
    if (pages_ == 0) new_page();
    const double w = table.width_mm();
    const double fw = frame_.frame_width_mm();
    const double left = placement == Align::Left    ? frame_.left_mm
                        : placement == Align::Right ? frame_.left_mm + fw - w
                                                    : frame_.left_mm + (fw - w) / 2;
    const std::vector<double> heights = table.row_heights_mm();
    const std::size_t heading = std::min(table.repeat_rows_, table.rows_.size());

    std::size_t row = 0;
    // True when nothing has moved the cursor on this page yet, so a new page would offer no more
    // room than this one.
    bool on_fresh_page = cursor_ <= frame_.top_mm + EPS;
    while (row < table.rows_.size()) {
        // Rows that fit from here, whole groups only; at least one group on a fresh page.
        std::size_t end = row;
        double used = 0;
        while (end < table.rows_.size()) {
            const std::size_t g = table.group_end(end);
            double gh = 0;
            for (std::size_t r = end; r < g; ++r) gh += heights[r];
            // The exception for the first group on a fresh page guarantees progress; without it, a
            // group taller than the page would begin new pages forever.
            if (used + gh > room_mm() + EPS && !(end == row && on_fresh_page)) break;
            used += gh;
            end = g;
        }
        if (end > row) {
            cursor_ += table.draw_rows(canvas_, heights, row, end, left, cursor_);
            row = end;
        }
        if (row >= table.rows_.size()) break;
        new_page();
        on_fresh_page = true;  // a group taller than a page is drawn anyway, after the heading
        // With 40 mm of room, a heading of 10 and rows of 15, the first page takes the heading and
        // two rows, the next one the heading again and the third row. If the heading itself was
        // not finished, it is not repeated, as its rows are still to come.
        if (heading > 0 && row >= heading) cursor_ += table.draw_rows(canvas_, heights, 0, heading, left, cursor_);
    }
}

}  // namespace pdf_table
