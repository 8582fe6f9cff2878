#pragma once
// The drawing layer of every printed document: one PDF document (libharu) with
// its pages, measured the way the forms are measured on paper.
//
// Coordinates: x and t in millimetres from the left and the top edge of the
// current area (the page, or a sub-area placed with `push_area`); a text's t is
// its baseline. Font sizes, line widths and dash lengths are in PDF points.
// A sub-area has its own top-left origin and its own scale: a corral sheet of
// 128 x 196 mm is drawn in sheet millimetres inside an area scaled by 0.69, and
// every text, line and width inside it shrinks with it.
//
// Texts are UTF-8 and are printed in the standard PDF fonts through WinAnsi:
// Portuguese accents, "º" and "ª" print as themselves; a character WinAnsi
// lacks prints as its unaccented form, else as "?". Nothing here crashes on bad
// text. Drawing errors (an image libharu cannot read, an unwritable file) throw
// PdfError; document generators catch it at their edge.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_canvas {

namespace fs = std::filesystem;

inline constexpr double PT_PER_MM = 72.0 / 25.4;
inline constexpr double A4_WIDTH_MM = 210.0;
inline constexpr double A4_HEIGHT_MM = 297.0;

// Points to millimetres ("1.6 pt below the baseline" is t + pt_to_mm(1.6)).
constexpr double pt_to_mm(double pt) { return pt / PT_PER_MM; }
constexpr double mm_to_pt(double mm) { return mm * PT_PER_MM; }

class PdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Font { Helvetica, HelveticaBold, Courier, CourierBold };

enum class Align { Left, Center, Right };

struct Color {
    double r = 0, g = 0, b = 0;  // 0..1
    bool operator==(const Color&) const = default;
};
inline constexpr Color BLACK{0, 0, 0};
inline constexpr Color WHITE{1, 1, 1};
// "#d32f2f" or "d32f2f"; black for anything else.
Color hex_color(std::string_view hex);

// A dash pattern in whole points: `on` drawn, `off` left blank.
struct Dash {
    std::uint16_t on = 3;
    std::uint16_t off = 2;
};

// ---- text measuring (the standard font metrics; usable without a document) ----

// The WinAnsi bytes a text prints as: NFC first, controls (tab, line breaks)
// become blanks, other characters outside WinAnsi their ASCII fold or "?".
std::string to_winansi(std::string_view utf8);
// Width in points of the text as printed in that font and size.
double text_width(std::string_view utf8, Font font, double size_pt);
// The text when it fits max_width_pt; else its longest beginning that fits
// followed by `ellipsis` (blanks before the ellipsis dropped). Never wider than
// max_width_pt unless the ellipsis alone is wider (then the ellipsis alone).
std::string fit_text(std::string_view utf8, Font font, double size_pt, double max_width_pt,
                     std::string_view ellipsis = "...");
// Where a line of wrapped text may end.
enum class WrapMode {
    Words,         // at blanks; a word wider than a line is broken between characters
    AnyCharacter,  // between any two characters (long names in narrow table columns)
};
// Lines of at most max_width_pt: paragraphs at line breaks, then as `mode` says.
// Blanks where a line ends are dropped. An empty text gives no line.
std::vector<std::string> wrap_text(std::string_view utf8, Font font, double size_pt, double max_width_pt,
                                   WrapMode mode = WrapMode::Words);

// ---- the document ----

class Canvas {
public:
    Canvas();
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Starts a new page (width x height mm) and makes it the current area.
    void begin_page(double width_mm = A4_WIDTH_MM, double height_mm = A4_HEIGHT_MM);
    int page_count() const;

    // A sub-area whose top-left corner lies at (left_mm, top_mm) of the current
    // area, `height_mm` high in its own millimetres and drawn at `scale`.
    void push_area(double left_mm, double top_mm, double height_mm, double scale = 1.0);
    // The same with the area's bottom-left corner at (x_pt, y_pt) of the current
    // area, measured in points from the current area's bottom-left corner.
    void push_area_pt(double x_pt, double y_pt, double height_mm, double scale = 1.0);
    void pop_area();
    // Height of the current area in its own millimetres.
    double area_height_mm() const;
    // Nothing drawn after this in the current area shows outside the rectangle
    // (top-left corner at (x, t)); lifted when the area is popped (on the page
    // itself, when the page ends).
    void clip(double x_mm, double t_mm, double w_mm, double h_mm);

    void text(double x_mm, double t_mm, std::string_view utf8, Font font, double size_pt,
              Color color = BLACK, Align align = Align::Left);
    void line(double x1_mm, double t1_mm, double x2_mm, double t2_mm, double width_pt, Color color = BLACK,
              std::optional<Dash> dash = std::nullopt);
    // Rectangle with its top-left corner at (x, t); stroked when `stroke`, filled when `fill`.
    void rect(double x_mm, double t_mm, double w_mm, double h_mm, double width_pt,
              std::optional<Color> stroke = BLACK, std::optional<Color> fill = std::nullopt);

    // Circle of radius r around (x, t), stroked.
    void circle(double x_mm, double t_mm, double r_mm, double width_pt, Color color = BLACK);

    // Many rectangles (top-left corner, width, height) stroked in one go: one
    // pen set-up and one stroke for a whole table grid.
    struct Box {
        double x_mm, t_mm, w_mm, h_mm;
    };
    void stroke_rects(const std::vector<Box>& boxes, double width_pt, Color color = BLACK);

    // Pixel size of a JPEG or PNG file (loaded once per document).
    std::pair<int, int> image_size(const fs::path& file);
    // Draws a JPEG or PNG file stretched to the box.
    void image(const fs::path& file, double x_mm, double t_mm, double w_mm, double h_mm);
    // Draws it as large as fits in the box, proportions kept, centred.
    void image_fit(const fs::path& file, double x_mm, double t_mm, double w_mm, double h_mm);

    void set_title(std::string_view utf8);

    // The whole document in memory (the current page ended).
    std::string to_bytes();
    // Writes the document through a temporary file in the same folder, then
    // renames it over `path`: a reader never sees half a file.
    void save(const fs::path& path);
    // Writes it under `wanted`, or, when that name exists, under the first free
    // of "<stem>_2<ext>", "<stem>_3<ext>", ...; never replaces a file. Returns
    // the path written.
    fs::path save_new(const fs::path& wanted);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A sub-area for the lifetime of the object.
class AreaScope {
public:
    AreaScope(Canvas& c, double left_mm, double top_mm, double height_mm, double scale = 1.0) : c_(c) {
        c_.push_area(left_mm, top_mm, height_mm, scale);
    }
    ~AreaScope() { c_.pop_area(); }
    AreaScope(const AreaScope&) = delete;
    AreaScope& operator=(const AreaScope&) = delete;

private:
    Canvas& c_;
};

}  // namespace pdf_canvas
