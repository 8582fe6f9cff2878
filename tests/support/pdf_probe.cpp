/*
 * Runs one poppler tool per question and turns its printed output, or the image file it writes for
 * a rendered page, into plain structs. Nothing is kept between calls. A tool that fails raises an
 * exception in run_tool, so the callers parse only the output of a successful run. What the
 * parsing doesn't recognise is left at its default or out of the list, except in render_page,
 * which throws.
 */
#include "support/pdf_probe.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/test_env.hpp"

namespace test_support {

namespace {

std::string run_tool(const std::string& tool, const std::vector<std::string>& args) {
    // A tool killed at the 120-second limit comes back with exit code -1, so a timeout throws too.
    ProcessResult r = run_process("/usr/bin/" + tool, args, {}, 120);
    if (r.exit_code != 0) throw std::runtime_error(tool + " falhou: " + r.err);
    return r.out;
}

std::string html_unescape(std::string s) {
    // The ampersand comes last so nothing is decoded twice: "&amp;lt;" ends as "&lt;", where the
    // reverse order would give "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (auto [from, to] : entities) {
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
            s.replace(p, std::string(from).size(), to);
    }
    return s;
}

}  // namespace

PdfInfo pdf_info(const fs::path& pdf) {
    const std::string out = run_tool("pdfinfo", {pdf.string()});
    PdfInfo info;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Pages:\s+(\d+))"))) info.pages = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
        info.width_pt = std::stod(m[1]);
        info.height_pt = std::stod(m[2]);
    }
    return info;
}

std::string pdf_text(const fs::path& pdf, int page) {
    std::vector<std::string> args;
    if (page > 0) args = {"-f", std::to_string(page), "-l", std::to_string(page)};
    args.push_back(pdf.string());
    args.push_back("-");
    return run_tool("pdftotext", args);
}

std::vector<PdfWord> pdf_words(const fs::path& pdf) {
    const std::string out = run_tool("pdftotext", {"-bbox", pdf.string(), "-"});
    std::vector<PdfWord> words;
    int page = 0;
    std::istringstream in(out);
    // The raw string needs the "re" delimiter because the pattern itself contains )" after each
    // number.
    const std::regex word_re(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re");
    for (std::string line; std::getline(in, line);) {
        // Words carry no page number in this output, so it is counted from the page tags passed so
        // far.
        if (line.find("<page ") != std::string::npos) ++page;
        std::smatch m;
        if (std::regex_search(line, m, word_re))
            words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]),
                             html_unescape(m[5])});
    }
    return words;
}

std::vector<PdfImage> pdf_images(const fs::path& pdf) {
    const std::string out = run_tool("pdfimages", {"-list", pdf.string()});
    std::vector<PdfImage> images;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // header
    std::getline(in, line);  // dashes
    while (std::getline(in, line)) {
        std::istringstream f(line);
        PdfImage img;
        std::string num, type, comp, bpc, interp, gen;
        // Rows of another type, such as the masks of transparent images, are dropped, as are rows
        // where a numeric column doesn't parse.
        if (f >> img.page >> num >> type >> img.width >> img.height >> img.color >> comp >> bpc >> img.encoding >>
            interp >> img.object)
            if (type == "image") images.push_back(img);
    }
    return images;
}

Raster::Pixel Raster::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
    // Three bytes per pixel, row by row: with width 100, pixel (2, 1) starts at byte 306.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Raster::Pixel Raster::at_mm(double x_mm, double y_mm, int dpi) const {
    // `dpi` must be the one given to render_page. The fraction is cut off: 10 mm at 150 dpi is
    // 59.06, so pixel 59.
    return at(static_cast<int>(x_mm / 25.4 * dpi), static_cast<int>(y_mm / 25.4 * dpi));
}

Raster render_page(const fs::path& pdf, int page, int dpi) {
    const fs::path dir = make_temp_dir("tavernil-raster-");
    const fs::path stem = dir / "page";
    // With -singlefile the tool adds only ".ppm" to the stem, no page number, so the name read
    // below is known.
    run_tool("pdftoppm", {"-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
                          "-singlefile", pdf.string(), stem.string()});
    const std::string data = read_file(stem.string() + ".ppm");
    std::error_code ec;
    fs::remove_all(dir, ec);
    // P6 <w> <h> <max>\n<bytes>
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    Raster r;
    in >> magic >> r.width >> r.height >> maxval;
    // Takes exactly one separator byte. Skipping whitespace instead could swallow pixel bytes that
    // happen to equal a space or newline.
    in.get();
    if (magic != "P6" || maxval != 255) throw std::runtime_error("PPM inesperado");
    const size_t offset = static_cast<size_t>(in.tellg());
    r.rgb.assign(data.begin() + static_cast<long>(offset), data.end());
    // Raster::at checks only width and height, so this guarantees that every index it computes
    // lies within rgb.
    if (r.rgb.size() < static_cast<size_t>(r.width) * r.height * 3) throw std::runtime_error("PPM curto");
    return r;
}

}  // namespace test_support
