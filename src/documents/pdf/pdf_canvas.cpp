/*
 * Draws PDF pages through libharu from millimetre positions measured down from the top of the
 * current area, and measures, cuts and wraps UTF-8 text to fit them. Measuring and drawing share
 * one mapping to WinAnsi bytes, so a computed width matches what is printed. A page must be begun
 * before anything is drawn; areas then nest on a stack that supplies the height for flipping
 * coordinates. libharu reports failures to a callback that keeps the first one, and the drawing
 * methods turn it into a PdfError after their calls. Saving closes open areas, serialises the
 * document in memory and then writes it to disk.
 */
#include "documents/pdf/pdf_canvas.hpp"

#include <hpdf.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"

namespace pdf_canvas {

namespace {

// These are names of PDF standard fonts, for which libharu has built-in metrics, so no font file
// is loaded. The final return covers a value outside the enumeration.
constexpr const char* font_name(Font f) {
    switch (f) {
        case Font::Helvetica: return "Helvetica";
        case Font::HelveticaBold: return "Helvetica-Bold";
        case Font::Courier: return "Courier";
        case Font::CourierBold: return "Courier-Bold";
    }
    return "Helvetica";
}

// Used as index into arrays of four, so the enumeration values have to stay within 0 to 3.
constexpr int font_index(Font f) { return static_cast<int>(f); }

// WinAnsi (code page 1252) codes 0x80..0x9F; 0 where the code is unassigned.
constexpr char32_t WINANSI_80_9F[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The WinAnsi byte of a code point, or 0 when WinAnsi has none.
unsigned char winansi_byte(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<unsigned char>(c);
    if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
    // The position in the table gives the byte: U+20AC (the euro sign) is at index 0 and becomes
    // 0x80, U+2022 at index 21 becomes 0x95. The test for 0 keeps code point 0 from matching an
    // unassigned slot.
    for (int i = 0; i < 32; ++i)
        if (WINANSI_80_9F[i] == c && c != 0) return static_cast<unsigned char>(0x80 + i);
    return 0;
}

// Covers the three Unicode mark categories: nonspacing, enclosing and spacing.
bool is_combining_mark(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC;
}

// The bytes one code point prints as.
std::string encode_code_point(char32_t c) {
    // Line breaks and tabs become a blank so that the words around them stay apart. This has to
    // precede the next test, which would drop most of them as control characters.
    if (c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
        c == 0x2029)
        return " ";
    // Other control characters print nothing. NUL is among them, so the encoded text holds no zero
    // byte and can be passed on as a C string without being cut short.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return "";
    if (unsigned char b = winansi_byte(c)) return std::string(1, static_cast<char>(b));
    // Composition has already joined the marks it could; one left over has no WinAnsi form and is
    // dropped, since folding it alone could end in "?".
    if (is_combining_mark(c)) return "";
    // Last resort for characters outside WinAnsi: the ASCII form, which may be several letters or
    // none. Filtering keeps printable ASCII, and "?" shows that a character stood there.
    std::string folded = text::ascii_fold(text::from_u32(std::u32string_view(&c, 1)));
    std::string out;
    for (char ch : folded)
        if (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F) out.push_back(ch);
    return out.empty() ? "?" : out;
}

// Printable ASCII needs neither composing nor mapping: most texts of a sheet
// (counts, brands, hours) take this short way.
bool printable_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// Composed form, so that a decomposed "í" (i + combining acute) prints as one letter.
std::u32string nfc_code_points(std::string_view utf8) {
    if (printable_ascii(utf8)) return std::u32string(utf8.begin(), utf8.end());
    // utf8proc rejects malformed UTF-8, so such text first goes through code points and back to
    // become valid.
    std::string valid = text::is_valid_utf8(utf8) ? std::string(utf8) : text::from_u32(text::to_u32(utf8));
    utf8proc_uint8_t* composed = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                          static_cast<utf8proc_ssize_t>(valid.size()), &composed,
                          static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    std::u32string out;
    // A failed composition is not an error: the text goes on uncomposed.
    if (n >= 0 && composed) out = text::to_u32(std::string_view(reinterpret_cast<char*>(composed), n));
    else out = text::to_u32(valid);
    // utf8proc_map allocates its result with malloc and leaves it to the caller; freeing null
    // after a failure is harmless.
    std::free(composed);
    return out;
}

// Does nothing on purpose: width_tables checks the returned handles itself, and a failure there
// leaves widths at 0.
void HPDF_STDCALL on_metrics_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// Glyph widths (1/1000 of the font size) of the 256 WinAnsi codes of each font,
// read once from libharu's built-in metrics of the standard fonts.
const std::array<std::array<double, 256>, 4>& width_tables() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is read without changes afterwards. The temporary document exists just to reach the metrics.
    static const auto tables = [] {
        std::array<std::array<double, 256>, 4> t{};
        HPDF_Doc doc = HPDF_New(on_metrics_error, nullptr);
        if (!doc) return t;
        for (Font f : {Font::Helvetica, Font::HelveticaBold, Font::Courier, Font::CourierBold}) {
            HPDF_Font font = HPDF_GetFont(doc, font_name(f), "WinAnsiEncoding");
            if (!font) continue;
            // Starts at 1 because encoded text contains no zero byte; entry 0 keeps width 0.
            for (int b = 1; b < 256; ++b) {
                HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
                t[font_index(f)][b] = HPDF_Font_TextWidth(font, &byte, 1).width;
            }
        }
        HPDF_Free(doc);
        return t;
    }();
    return tables;
}

// `bytes` must already be WinAnsi, not UTF-8. Courier glyphs are 600 units wide, so ten of them at
// 10 pt measure 6000 * 10 / 1000 = 60 pt. Kerning is not considered.
double bytes_width(std::string_view bytes, Font font, double size_pt) {
    const auto& w = width_tables()[font_index(font)];
    double units = 0;
    // The loop variable is unsigned because accented letters lie above 0x7F and would give a
    // negative index as plain char.
    for (unsigned char b : bytes) units += w[b];
    return units * size_pt / 1000.0;
}

// Each code point with the bytes it prints as.
struct Glyphs {
    std::u32string cps;
    std::vector<std::string> bytes;
};

// Both vectors have the same length and order, so one index addresses a character and its printed
// form. An entry of `bytes` can be empty or hold several bytes, which is why callers measure
// entries and not characters.
Glyphs glyphs_of(std::string_view utf8) {
    Glyphs g;
    g.cps = nfc_code_points(utf8);
    g.bytes.reserve(g.cps.size());
    for (char32_t c : g.cps) g.bytes.push_back(encode_code_point(c));
    return g;
}

std::string rtrim_u32(std::u32string s) {
    while (!s.empty() && (s.back() == U' ' || s.back() == U'\t')) s.pop_back();
    return text::from_u32(s);
}

// An empty file gives an empty string, which load_image then refuses as an unsupported format.
std::string read_binary(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw PdfError("não foi possível abrir " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The leading "#" is optional, and any other length or a non-hex digit gives BLACK instead of an
// error. "#FF8000" splits into 255, 128 and 0, hence about 1.0, 0.502 and 0.0.
Color hex_color(std::string_view hex) {
    if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    if (hex.size() != 6) return BLACK;
    // Reads two digits from position `i`; -1 marks a bad digit and cannot be mistaken for a value,
    // as these run from 0 to 255.
    auto part = [&](size_t i) -> int {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = hex[k];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    int r = part(0), g = part(2), b = part(4);
    if (r < 0 || g < 0 || b < 0) return BLACK;
    return {r / 255.0, g / 255.0, b / 255.0};
}

std::string to_winansi(std::string_view utf8) {
    if (printable_ascii(utf8)) return std::string(utf8);
    // The other texts of a run (labels with accents, the names of farms and
    // owners) repeat on every sheet: each is composed and mapped once per thread.
    thread_local std::unordered_map<std::string, std::string> vistos;
    if (auto it = vistos.find(std::string(utf8)); it != vistos.end()) return it->second;
    std::string out;
    for (char32_t c : nfc_code_points(utf8)) out += encode_code_point(c);
    // Bounds the memory of a long run: at 4096 entries the whole map is emptied and fills again.
    // Texts above 256 bytes are not stored. `out` is a separate string, so clearing does not touch
    // the result.
    if (vistos.size() >= 4096) vistos.clear();
    if (utf8.size() <= 256) vistos.emplace(std::string(utf8), out);
    return out;
}

double text_width(std::string_view utf8, Font font, double size_pt) {
    return bytes_width(to_winansi(utf8), font, size_pt);
}

// Returns the text whole if it fits, otherwise the longest fitting start plus the ellipsis.
// Courier at 10 pt takes 6 pt a letter: for 60 pt and "..." (18 pt) 42 pt remain, so
// "ABCDEFGHIJKL" becomes "ABCDEFG...". The 1e-9 keeps rounding in the sums from rejecting a text
// that fits exactly.
std::string fit_text(std::string_view utf8, Font font, double size_pt, double max_width_pt,
                     std::string_view ellipsis) {
    if (printable_ascii(utf8)) {
        // One byte per glyph: measured and cut in place.
        if (bytes_width(utf8, font, size_pt) <= max_width_pt + 1e-9) return std::string(utf8);
        const double room = max_width_pt - text_width(ellipsis, font, size_pt);
        double used = 0;
        size_t keep = 0;
        for (; keep < utf8.size(); ++keep) {
            const double w = bytes_width(utf8.substr(keep, 1), font, size_pt);
            if (used + w > room + 1e-9) break;
            used += w;
        }
        // Blanks before the cut are dropped so the ellipsis follows the last letter directly.
        std::string_view kept = utf8.substr(0, keep);
        while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
        return std::string(kept) + std::string(ellipsis);
    }
    // The cut falls between composed code points, so neither a UTF-8 sequence nor a letter with a
    // composed accent is split. The result is UTF-8 again, ready for Canvas::text to encode.
    Glyphs g = glyphs_of(utf8);
    double total = 0;
    for (const auto& b : g.bytes) total += bytes_width(b, font, size_pt);
    if (total <= max_width_pt + 1e-9) return text::from_u32(g.cps);
    const double room = max_width_pt - text_width(ellipsis, font, size_pt);
    double used = 0;
    size_t keep = 0;
    for (; keep < g.cps.size(); ++keep) {
        double w = bytes_width(g.bytes[keep], font, size_pt);
        if (used + w > room + 1e-9) break;
        used += w;
    }
    return rtrim_u32(g.cps.substr(0, keep)) + std::string(ellipsis);
}

namespace {

// One paragraph filled character by character: a line ends before the first
// character that does not fit; blanks at either side of a break are dropped.
void wrap_any_character(const std::string& paragraph, Font font, double size_pt, double max_width_pt,
                        std::vector<std::string>& lines) {
    const Glyphs g = glyphs_of(paragraph);
    const auto blank = [&](size_t i) { return g.cps[i] == U' ' || g.cps[i] == U'\t'; };
    size_t start = 0;
    while (start < g.cps.size() && blank(start)) ++start;
    // A paragraph of blanks becomes an empty line. A truly empty one does so too, except at the
    // very start, where it would only push the text down.
    if (start == g.cps.size()) {
        if (!paragraph.empty() || !lines.empty()) lines.emplace_back();
        return;
    }
    while (start < g.cps.size()) {
        double used = 0;
        size_t end = start;
        for (; end < g.cps.size(); ++end) {
            const double w = bytes_width(g.bytes[end], font, size_pt);
            // `end > start` accepts the first character even when it is wider than the line.
            // Without it a very narrow column would never advance and the loop would not end.
            if (end > start && used + w > max_width_pt + 1e-9) break;
            used += w;
        }
        lines.push_back(rtrim_u32(g.cps.substr(start, end - start)));
        start = end;
        while (start < g.cps.size() && blank(start)) ++start;
    }
}

}  // namespace

// Line breaks in the text are kept; each paragraph is wrapped by itself, at words or between
// characters according to `mode`. Runs of blanks between words shrink to one in word mode. Empty
// lines between paragraphs stay, while those at the end go: "\nA\n\nB\n" gives "A", "", "B".
std::vector<std::string> wrap_text(std::string_view utf8, Font font, double size_pt, double max_width_pt,
                                   WrapMode mode) {
    std::vector<std::string> lines;
    for (const std::string& raw : text::split(text::replace_all(std::string(utf8), "\r\n", "\n"), "\n")) {
        if (mode == WrapMode::AnyCharacter) {
            wrap_any_character(raw, font, size_pt, max_width_pt, lines);
            continue;
        }
        std::vector<std::string> words = text::split_ws(raw);
        if (words.empty()) {
            if (!raw.empty() || !lines.empty()) lines.emplace_back();
            continue;
        }
        std::string current;
        auto flush = [&] {
            if (!current.empty()) lines.push_back(current);
            current.clear();
        };
        for (const std::string& word : words) {
            // The whole candidate line is measured, including the joining blank, so an accepted
            // line fits as it will be drawn.
            std::string candidate = current.empty() ? word : current + " " + word;
            if (text_width(candidate, font, size_pt) <= max_width_pt + 1e-9) {
                current = candidate;
                continue;
            }
            // The word starts a new line. If it fits there alone, the loop below reaches its end
            // on the first pass and leaves it in `current`.
            flush();
            // A word wider than the line: broken between characters, each measured once,
            // so that an endless word takes time in proportion to its length.
            const Glyphs g = glyphs_of(word);
            size_t start = 0;
            // With 60 pt and Courier at 10 pt a line holds 10 letters: a 23-letter word adds two
            // lines of 10, and the last 3 letters become `current`, where the next word may join
            // them.
            while (start < g.cps.size()) {
                double used = 0;
                size_t end = start;
                for (; end < g.cps.size(); ++end) {
                    const double w = bytes_width(g.bytes[end], font, size_pt);
                    if (end > start && used + w > max_width_pt + 1e-9) break;
                    used += w;
                }
                if (end == g.cps.size()) break;  // the rest fits and carries on the line
                lines.push_back(text::from_u32(g.cps.substr(start, end - start)));
                start = end;
            }
            // Carries the composed form of the remainder, not the original spelling of the word.
            current = text::from_u32(g.cps.substr(start));
        }
        flush();
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// ---------------------------------------------------------------------------

struct Canvas::Impl {
    HPDF_Doc doc = nullptr;
    HPDF_Page page = nullptr;
    int pages = 0;
    // The first failure since the last check; 0 means none.
    HPDF_STATUS error_no = 0, error_detail = 0;
    std::vector<double> area_heights;  // own millimetres; [0] is the page
    std::array<HPDF_Font, 4> fonts{};
    // Keyed by path, so an image used on many pages is embedded once in the document.
    std::map<std::string, HPDF_Image> images;

    // The page's current pen as last set: a setting equal to it is not written
    // again (each costs libharu a buffer clear and the page stream an operator).
    // Forgotten with the page and when an area's saved state is restored.
    struct Pen {
        // Empty means unknown, which differs from any requested value and forces the next setting
        // to be written.
        std::optional<Color> fill, stroke;
        std::optional<double> width;
        std::optional<std::pair<Font, double>> font;
    } pen;

    void set_fill(HPDF_Page p, Color c) {
        if (pen.fill == c) return;
        HPDF_Page_SetRGBFill(p, static_cast<HPDF_REAL>(c.r), static_cast<HPDF_REAL>(c.g), static_cast<HPDF_REAL>(c.b));
        pen.fill = c;
    }
    void set_stroke(HPDF_Page p, Color c, double width_pt) {
        if (pen.width != width_pt) {
            HPDF_Page_SetLineWidth(p, static_cast<HPDF_REAL>(width_pt));
            pen.width = width_pt;
        }
        // The width is handled before this return, since the two settings change independently: a
        // thicker line in the same colour still needs its new width.
        if (pen.stroke == c) return;
        HPDF_Page_SetRGBStroke(p, static_cast<HPDF_REAL>(c.r), static_cast<HPDF_REAL>(c.g),
                               static_cast<HPDF_REAL>(c.b));
        pen.stroke = c;
    }
    void set_font(HPDF_Page p, Font f, double size_pt) {
        const std::pair<Font, double> wanted{f, size_pt};
        if (pen.font == wanted) return;
        HPDF_Page_SetFontAndSize(p, font(f), static_cast<HPDF_REAL>(size_pt));
        pen.font = wanted;
    }

    // libharu calls this from C code, so it records and returns instead of throwing. Later
    // failures are often consequences of the first, which is therefore the one kept.
    static void HPDF_STDCALL on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->error_no == 0) {
            self->error_no = error_no;
            self->error_detail = detail_no;
        }
    }

    // Throws the first libharu error since the last check.
    void check(std::string_view what) {
        if (error_no == 0) return;
        char buf[96];
        std::snprintf(buf, sizeof buf, " (libharu 0x%04X, %u)", static_cast<unsigned>(error_no),
                      static_cast<unsigned>(error_detail));
        // Both this record and libharu's own error state are cleared before throwing; otherwise
        // the next check would report the same failure again.
        error_no = error_detail = 0;
        HPDF_ResetError(doc);
        throw PdfError(std::string(what) + buf);
    }

    HPDF_Page need_page() {
        if (!page) throw PdfError("nenhuma página aberta");
        return page;
    }

    // Handles belong to this document and are fetched at first use. The encoding has to be the one
    // used in width_tables, or measured and printed widths would differ.
    HPDF_Font font(Font f) {
        HPDF_Font& slot = fonts[font_index(f)];
        if (!slot) {
            slot = HPDF_GetFont(doc, font_name(f), "WinAnsiEncoding");
            check("fonte " + std::string(font_name(f)));
        }
        return slot;
    }

    double height() const { return area_heights.empty() ? 0.0 : area_heights.back(); }
    double X(double x_mm) const { return x_mm * PT_PER_MM; }
    // PDF counts upwards from the bottom edge, callers count down from the top. In an area 297 mm
    // high, 10 mm from the top is 287 mm from the bottom, then converted to points.
    double Y(double t_mm) const { return (height() - t_mm) * PT_PER_MM; }

    // The format is recognised by the first bytes, not by the file extension. A file changed on
    // disk after its first use keeps its earlier picture in this document, because the path is
    // found in `images`.
    HPDF_Image load_image(const fs::path& file) {
        const std::string key = file.string();
        if (auto it = images.find(key); it != images.end()) return it->second;
        const std::string data = read_binary(file);
        const auto* bytes = reinterpret_cast<const HPDF_BYTE*>(data.data());
        HPDF_Image img = nullptr;
        if (data.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
            img = HPDF_LoadJpegImageFromMem(doc, bytes, static_cast<HPDF_UINT>(data.size()));
        else if (data.size() >= 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
            img = HPDF_LoadPngImageFromMem(doc, bytes, static_cast<HPDF_UINT>(data.size()));
        else
            throw PdfError("formato de imagem não suportado: " + key);
        check("imagem " + key);
        if (!img) throw PdfError("imagem ilegível: " + key);
        images.emplace(key, img);
        return img;
    }
};

Canvas::Canvas() : impl_(std::make_unique<Impl>()) {
    // The Impl lives on the heap and its address goes to libharu as user data, so it must outlive
    // the document.
    impl_->doc = HPDF_New(&Impl::on_error, impl_.get());
    if (!impl_->doc) throw PdfError("não foi possível iniciar o documento PDF");
    HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
    HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_CREATOR, "Tavernil");
    HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_PRODUCER, "Tavernil");
    impl_->check("documento PDF");
}

Canvas::~Canvas() {
    // Freeing the document also releases the pages, fonts and images it owns, so the stored
    // handles need no release of their own.
    if (impl_ && impl_->doc) HPDF_Free(impl_->doc);
}

void Canvas::begin_page(double width_mm, double height_mm) {
    // Areas still open belong to the previous page and must be closed while `page` points to it,
    // so that its saved states are balanced.
    Impl& m = *impl_;
    while (m.area_heights.size() > 1) pop_area();
    m.page = HPDF_AddPage(m.doc);
    m.check("nova página");
    HPDF_Page_SetWidth(m.page, static_cast<HPDF_REAL>(width_mm * PT_PER_MM));
    HPDF_Page_SetHeight(m.page, static_cast<HPDF_REAL>(height_mm * PT_PER_MM));
    m.check("tamanho da página");
    m.area_heights.assign(1, height_mm);
    // A new page starts with default colours, width and no font, so what was set on the previous
    // one no longer holds.
    m.pen = {};
    ++m.pages;
}

int Canvas::page_count() const { return impl_->pages; }

// Converts the top edge into the lower-left origin that push_area_pt needs. `height_mm` is in the
// area's own millimetres: on a 297 mm page, top 10, height 100 and scale 0.5 occupy 50 mm and put
// the bottom at 297 - 10 - 50 = 237 mm.
void Canvas::push_area(double left_mm, double top_mm, double height_mm, double scale) {
    const double bottom_mm = impl_->height() - top_mm - height_mm * scale;
    push_area_pt(left_mm * PT_PER_MM, bottom_mm * PT_PER_MM, height_mm, scale);
}

void Canvas::push_area_pt(double x_pt, double y_pt, double height_mm, double scale) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    // Saving comes before the matrix change so that pop_area can undo it. The pen stays valid,
    // because the saved state leaves the current colours and font in force.
    HPDF_Page_GSave(page);
    HPDF_Page_Concat(page, static_cast<HPDF_REAL>(scale), 0, 0, static_cast<HPDF_REAL>(scale),
                     static_cast<HPDF_REAL>(x_pt), static_cast<HPDF_REAL>(y_pt));
    m.check("área");
    // Pushed after the check, so a failed call adds no level to the stack.
    m.area_heights.push_back(height_mm);
}

// Does nothing at page level, so the page's own height stays on the stack. Restoring also ends any
// clip set inside the area.
void Canvas::pop_area() {
    Impl& m = *impl_;
    if (m.area_heights.size() <= 1 || !m.page) return;
    HPDF_Page_GRestore(m.page);
    m.pen = {};
    m.area_heights.pop_back();
    // Recorded errors are cleared here rather than checked, so later checks start from none.
    m.error_no = m.error_detail = 0;
    HPDF_ResetError(m.doc);
}

double Canvas::area_height_mm() const { return impl_->height(); }

// The clip stays in force until the surrounding area is popped or the page ends; libharu offers no
// way to widen it again in between.
void Canvas::clip(double x_mm, double t_mm, double w_mm, double h_mm) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    // Rectangles are anchored at their lower-left corner, hence the top plus the height.
    HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(m.X(x_mm)), static_cast<HPDF_REAL>(m.Y(t_mm + h_mm)),
                        static_cast<HPDF_REAL>(w_mm * PT_PER_MM), static_cast<HPDF_REAL>(h_mm * PT_PER_MM));
    HPDF_Page_Clip(page);
    // The clip takes effect once the path is ended, which here happens without painting it.
    HPDF_Page_EndPath(page);
    m.check("recorte");
}

// `t_mm` is the baseline, not the top of the letters. For Center and Right, `x_mm` is the middle
// or right end, and the width is taken from the bytes that are printed, after any shortening.
void Canvas::text(double x_mm, double t_mm, std::string_view utf8, Font font, double size_pt, Color color,
                  Align align) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    std::string bytes = to_winansi(utf8);
    if (bytes.empty()) return;
    // libharu refuses a longer string and the whole document with it; that much
    // text runs far beyond any page anyway.
    if (bytes.size() > HPDF_LIMIT_MAX_STRING_LEN) bytes.resize(HPDF_LIMIT_MAX_STRING_LEN);
    double x = m.X(x_mm);
    if (align != Align::Left) {
        const double w = bytes_width(bytes, font, size_pt);
        x -= (align == Align::Center) ? w / 2 : w;
    }
    HPDF_Page_BeginText(page);
    m.set_font(page, font, size_pt);
    m.set_fill(page, color);
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(m.Y(t_mm)), bytes.c_str());
    HPDF_Page_EndText(page);
    m.check("texto");
}

void Canvas::line(double x1_mm, double t1_mm, double x2_mm, double t2_mm, double width_pt, Color color,
                  std::optional<Dash> dash) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    m.set_stroke(page, color, width_pt);
    if (dash) {
        const HPDF_UINT16 pattern[2] = {dash->on, dash->off};
        HPDF_Page_SetDash(page, pattern, 2, 0);
    }
    HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(m.X(x1_mm)), static_cast<HPDF_REAL>(m.Y(t1_mm)));
    HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(m.X(x2_mm)), static_cast<HPDF_REAL>(m.Y(t2_mm)));
    HPDF_Page_Stroke(page);
    // The dash is not part of the remembered pen, so it is reset at once; otherwise later lines
    // and frames would be dashed too.
    if (dash) HPDF_Page_SetDash(page, nullptr, 0, 0);
    m.check("linha");
}

void Canvas::rect(double x_mm, double t_mm, double w_mm, double h_mm, double width_pt,
                  std::optional<Color> stroke, std::optional<Color> fill) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    // With neither colour there is nothing to paint, and a path left without a painting operator
    // would block later page operations.
    if (!stroke && !fill) return;
    if (stroke) m.set_stroke(page, *stroke, width_pt);
    if (fill) m.set_fill(page, *fill);
    HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(m.X(x_mm)), static_cast<HPDF_REAL>(m.Y(t_mm + h_mm)),
                        static_cast<HPDF_REAL>(w_mm * PT_PER_MM), static_cast<HPDF_REAL>(h_mm * PT_PER_MM));
    // One operator paints both from a single path, fill first, so the border stays visible on top.
    if (stroke && fill) HPDF_Page_FillStroke(page);
    else if (stroke) HPDF_Page_Stroke(page);
    else HPDF_Page_Fill(page);
    m.check("retângulo");
}

void Canvas::circle(double x_mm, double t_mm, double r_mm, double width_pt, Color color) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    m.set_stroke(page, color, width_pt);
    HPDF_Page_Circle(page, static_cast<HPDF_REAL>(m.X(x_mm)), static_cast<HPDF_REAL>(m.Y(t_mm)),
                     static_cast<HPDF_REAL>(r_mm * PT_PER_MM));
    HPDF_Page_Stroke(page);
    m.check("círculo");
}

// All boxes go into one path painted by a single stroke, which keeps the page stream smaller than
// one stroke per box.
void Canvas::stroke_rects(const std::vector<Box>& boxes, double width_pt, Color color) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    // Stroking without a path would be an error in libharu.
    if (boxes.empty()) return;
    m.set_stroke(page, color, width_pt);
    for (const Box& b : boxes)
        HPDF_Page_Rectangle(page, static_cast<HPDF_REAL>(m.X(b.x_mm)), static_cast<HPDF_REAL>(m.Y(b.t_mm + b.h_mm)),
                            static_cast<HPDF_REAL>(b.w_mm * PT_PER_MM), static_cast<HPDF_REAL>(b.h_mm * PT_PER_MM));
    HPDF_Page_Stroke(page);
    m.check("retângulos");
}

// The size is in pixels. The image is loaded into the document here, so drawing it afterwards
// finds it already cached.
std::pair<int, int> Canvas::image_size(const fs::path& file) {
    HPDF_Image img = impl_->load_image(file);
    return {static_cast<int>(HPDF_Image_GetWidth(img)), static_cast<int>(HPDF_Image_GetHeight(img))};
}

void Canvas::image(const fs::path& file, double x_mm, double t_mm, double w_mm, double h_mm) {
    Impl& m = *impl_;
    HPDF_Page page = m.need_page();
    HPDF_Image img = m.load_image(file);
    HPDF_Page_DrawImage(page, img, static_cast<HPDF_REAL>(m.X(x_mm)), static_cast<HPDF_REAL>(m.Y(t_mm + h_mm)),
                        static_cast<HPDF_REAL>(w_mm * PT_PER_MM), static_cast<HPDF_REAL>(h_mm * PT_PER_MM));
    m.check("imagem " + file.string());
}

// Keeps the proportions and centres the image in the box. A 400 x 200 pixel image in a 50 x 50 mm
// box has factors 0.125 and 0.25; the smaller gives 50 x 25 mm, placed 12.5 mm below the top. An
// empty box draws nothing.
void Canvas::image_fit(const fs::path& file, double x_mm, double t_mm, double w_mm, double h_mm) {
    auto [iw, ih] = image_size(file);
    if (iw <= 0 || ih <= 0 || w_mm <= 0 || h_mm <= 0) return;
    const double s = std::min(w_mm / iw, h_mm / ih);
    const double dw = iw * s, dh = ih * s;
    image(file, x_mm + (w_mm - dw) / 2, t_mm + (h_mm - dh) / 2, dw, dh);
}

void Canvas::set_title(std::string_view utf8) {
    HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_TITLE, to_winansi(utf8).c_str());
    impl_->check("título");
}

// Open areas are closed first so that the last page is complete.
std::string Canvas::to_bytes() {
    Impl& m = *impl_;
    while (m.area_heights.size() > 1) pop_area();
    if (HPDF_SaveToStream(m.doc) != HPDF_OK) m.check("gravação do PDF");
    m.check("gravação do PDF");
    HPDF_UINT32 size = HPDF_GetStreamSize(m.doc);
    std::string out(size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes actually read, to which `out`
    // is then cut.
    HPDF_UINT32 got = size;
    HPDF_STATUS st = HPDF_ReadFromStream(m.doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    // Reaching the end of the stream is the expected outcome of reading it whole, so it does not
    // count as a failure, and any record of it is cleared below.
    if (st != HPDF_OK && st != HPDF_STREAM_EOF) m.check("leitura do PDF");
    m.error_no = m.error_detail = 0;
    HPDF_ResetError(m.doc);
    HPDF_ResetStream(m.doc);
    out.resize(got);
    // A last check that a PDF header is present, so an empty or broken result throws before save
    // or save_new touches the disk.
    if (out.size() < 8 || out.compare(0, 5, "%PDF-") != 0) throw PdfError("PDF vazio");
    return out;
}

// The folder must already exist; it is not created here.
void Canvas::save(const fs::path& path) {
    if (!files::write_atomic(path, to_bytes(), {.create_folder = false}).ok)
        throw PdfError("não foi possível gravar " + path.string());
}

// Does not replace an existing file: it returns the name actually used, which callers need because
// it may differ from `wanted`. If "ficha.pdf" is taken, "ficha_2.pdf" is tried next, then
// "ficha_3.pdf".
fs::path Canvas::save_new(const fs::path& wanted) {
    // The full content is written before a name is claimed, and beside the target because hard
    // links and plain renames work within one file system.
    const files::TempFile written = files::write_temp_beside(wanted, to_bytes(), files::kNewFileMode, false);
    if (!written.ok) throw PdfError("não foi possível gravar " + wanted.string());
    const fs::path& tmp = written.path;
    const std::string stem = wanted.stem().string(), ext = wanted.extension().string();
    std::error_code ec;
    for (int n = 1; n < 100000; ++n) {
        fs::path candidate = n == 1 ? wanted : wanted.parent_path() / (stem + "_" + std::to_string(n) + ext);
        // A hard link claims the name atomically and fails when it is taken.
        std::error_code link_ec;
        fs::create_hard_link(tmp, candidate, link_ec);
        if (!link_ec) {
            // The content now has two names; removing the temporary one leaves it under
            // `candidate`.
            fs::remove(tmp, ec);
            return candidate;
        }
        if (link_ec == std::errc::file_exists) continue;
        // Links unsupported by this file system: check, then rename.
        if (fs::exists(candidate, ec)) continue;
        fs::rename(tmp, candidate, ec);
        if (!ec) return candidate;
        break;
    }
    // Reached when a rename failed or all numbers were taken: the temporary file is removed before
    // the error is thrown.
    fs::remove(tmp, ec);
    throw PdfError("não foi possível gravar " + wanted.string());
}

}  // namespace pdf_canvas
