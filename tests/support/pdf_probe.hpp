#pragma once
// Reads a written PDF back with poppler's command-line tools: page count and
// size, the text (whole or per page), words with their boxes, the embedded
// images, and a page rendered to pixels.

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

struct PdfInfo {
    int pages = 0;
    double width_pt = 0, height_pt = 0;  // of the first page
};
PdfInfo pdf_info(const fs::path& pdf);

// The text of one page (1-based), or of every page when page is 0.
std::string pdf_text(const fs::path& pdf, int page = 0);

// A word and its box in points from the page's top-left corner.
struct PdfWord {
    int page = 0;
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    std::string text;
};
std::vector<PdfWord> pdf_words(const fs::path& pdf);

// One image drawn on a page ("pdfimages -list").
struct PdfImage {
    int page = 0;
    int width = 0, height = 0;
    std::string color, encoding;
    int object = 0;
};
std::vector<PdfImage> pdf_images(const fs::path& pdf);

// A page rendered at `dpi` as 8-bit RGB pixels.
struct Raster {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    struct Pixel {
        int r, g, b;
    };
    Pixel at(int x, int y) const;
    // The pixel at a point given in millimetres from the page's top-left corner.
    Pixel at_mm(double x_mm, double y_mm, int dpi) const;
};
Raster render_page(const fs::path& pdf, int page, int dpi);

}  // namespace test_support
