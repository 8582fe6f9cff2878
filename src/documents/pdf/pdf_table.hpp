#pragma once
// The one table engine of the printed documents: fixed column widths, cells
// joined across columns and rows, cells of plain text, wrapped paragraphs or a
// fitted picture, rows of their natural height or a fixed one, fills per row and
// per cell, a grid or none; a table is measured without drawing, drawn at a
// place, or flowed over pages (`PageFlow`), its heading rows repeated on each
// new page or not.
//
// Geometry is in millimetres (Canvas coordinates: x from the left, t from the
// top of the current area); font sizes, leading and padding in points, the way
// forms specify them.
//
// Heights. A plain text cell is one line per line break, `leading` apart; a
// paragraph is its text wrapped to the cell's inner width; a picture is the
// size it is given. A cell's natural height is its content plus the top and
// bottom padding; a natural row is as high as its highest cell (an empty cell
// counts one line). A cell joined over several rows makes the last natural row
// of the join taller when the rows together are too low for it. A fixed-height
// row keeps its height: a paragraph keeps the lines that fit, the last of them
// cut with "..." (`fit_text`).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "documents/pdf/pdf_canvas.hpp"

namespace pdf_table {

namespace fs = std::filesystem;
using pdf_canvas::Align;
using pdf_canvas::Canvas;
using pdf_canvas::Color;
using pdf_canvas::Font;
using pdf_canvas::WrapMode;

constexpr double cm(double v) { return v * 10.0; }

// The light grey of heading rows (#D3D3D3).
inline constexpr Color LIGHT_GREY{211 / 255.0, 211 / 255.0, 211 / 255.0};
// Leading of a cell that sets none: this times its font size.
inline constexpr double LEADING_FACTOR = 1.2;

enum class VAlign { Top, Middle, Bottom };

// Defaults of every cell of a table.
struct TableStyle {
    Font font = Font::Helvetica;
    double size_pt = 10;
    std::optional<double> leading_pt;  // LEADING_FACTOR x size when unset
    Align align = Align::Left;
    VAlign valign = VAlign::Middle;
    Color color = pdf_canvas::BLACK;
    double pad_left_pt = 6, pad_right_pt = 6, pad_top_pt = 3, pad_bottom_pt = 3;
    double grid_pt = 0.5;  // 0: no grid
    Color grid_color = pdf_canvas::BLACK;
};

struct Cell {
    enum class Kind { Empty, Text, Paragraph, Image };
    Kind kind = Kind::Empty;
    std::string text;  // text and paragraph; for a picture, what prints when it cannot be drawn
    WrapMode wrap = WrapMode::Words;
    fs::path image;
    double image_w_mm = 0, image_h_mm = 0;  // 0: as large as the cell's inner box allows
    // Unset: the table's style.
    std::optional<Font> font;
    std::optional<double> size_pt, leading_pt;
    std::optional<Align> align;
    std::optional<VAlign> valign;
    std::optional<Color> color, fill;

    static Cell empty() { return {}; }
    static Cell plain(std::string text);
    static Cell paragraph(std::string text, WrapMode wrap = WrapMode::Words);
    // A picture fitted (proportions kept) into w x h mm; `fallback` prints in
    // the cell's font when the file is missing or cannot be read.
    static Cell picture(fs::path file, double w_mm, double h_mm, std::string fallback = "");

    Cell& with_font(Font f, double size);
    Cell& with_leading(double pt);
    Cell& with_align(Align a);
    Cell& with_valign(VAlign v);
    Cell& with_color(Color c);
    Cell& with_fill(Color c);
};

class TableLayout {
public:
    explicit TableLayout(std::vector<double> column_widths_mm, TableStyle style = {});

    // A row of cells in column order (missing cells empty, extra cells dropped);
    // a height makes it a fixed-height row. Answers its index.
    std::size_t add_row(std::vector<Cell> cells, std::optional<double> height_mm = std::nullopt);
    Cell& cell(std::size_t row, std::size_t column);
    const Cell& cell(std::size_t row, std::size_t column) const;
    void set_row_height(std::size_t row, std::optional<double> height_mm);
    void fill_row(std::size_t row, Color c);
    // Joins the block of cells from (col0, row0) to (col1, row1), inclusive; the
    // top-left cell is drawn over the whole block, the others are not drawn.
    void span(std::size_t col0, std::size_t row0, std::size_t col1, std::size_t row1);
    // The first n rows are the heading, drawn again on each page a flow begins.
    void repeat_rows(std::size_t n) { repeat_rows_ = n; }

    std::size_t row_count() const { return rows_.size(); }
    std::size_t column_count() const { return widths_.size(); }
    double width_mm() const;
    const TableStyle& style() const { return style_; }

    // Row heights as they will be drawn.
    std::vector<double> row_heights_mm() const;
    double height_mm() const;

    // Draws the whole table with its top-left corner at (left, top) of the
    // current area; answers the height drawn (the measured height).
    double draw(Canvas& canvas, double left_mm, double top_mm) const;

private:
    friend class PageFlow;
    struct Span {
        std::size_t col0, row0, col1, row1;
    };
    struct Row {
        std::vector<Cell> cells;
        std::optional<double> height_mm;
        std::optional<Color> fill;
    };
    struct Resolved;  // a cell's style with the table's defaults applied

    Resolved resolve(const Cell& c) const;
    const Span* span_at(std::size_t row, std::size_t col) const;
    bool covered(std::size_t row, std::size_t col) const;
    double cell_width(std::size_t col0, std::size_t col1) const;
    double natural_height(const Cell& c, double width_mm) const;
    // Draws rows [first, last) with the first row's top at `top`.
    double draw_rows(Canvas& canvas, const std::vector<double>& heights, std::size_t first, std::size_t last,
                     double left_mm, double top_mm) const;
    void draw_content(Canvas& canvas, const Cell& c, double x, double t, double w, double h) const;
    // Rows joined by a row span cannot be split by a page end: the end of the
    // group that starts at `row`.
    std::size_t group_end(std::size_t row) const;

    std::vector<double> widths_;
    TableStyle style_;
    std::vector<Row> rows_;
    std::vector<Span> spans_;
    std::size_t repeat_rows_ = 0;
};

// The printable frame of the pages of a document.
struct PageFrame {
    double width_mm = pdf_canvas::A4_WIDTH_MM, height_mm = pdf_canvas::A4_HEIGHT_MM;
    double left_mm = 0, top_mm = 0, right_mm = 0, bottom_mm = 0;
    double frame_width_mm() const { return width_mm - left_mm - right_mm; }
};

// Tables and spaces one under the other inside the frame, a new page begun
// whenever the next row does not fit. `on_page_begun` runs right after each page
// begins, so what it draws lies under the page's content (logos, totals).
class PageFlow {
public:
    using PageCallback = std::function<void(Canvas&, int page_number)>;
    PageFlow(Canvas& canvas, PageFrame frame, PageCallback on_page_begun = {});

    void new_page();
    int pages() const { return pages_; }
    double cursor_mm() const { return cursor_; }
    double room_mm() const;
    // Moves down; a space that does not fit ends the page (nothing carries over).
    void space(double mm);
    // The table placed at the frame's left, centre or right, its rows flowing
    // onto new pages (a group of rows joined by a row span moves as one).
    void table(const TableLayout& table, Align placement = Align::Center);

private:
    Canvas& canvas_;
    PageFrame frame_;
    PageCallback on_page_begun_;
    int pages_ = 0;
    double cursor_ = 0;
};

}  // namespace pdf_table
