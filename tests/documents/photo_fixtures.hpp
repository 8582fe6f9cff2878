#pragma once
// Small photos made on the spot with libvips: solid colours, so that a
// rendered page shows which photo landed where.

#include <vips/vips8>

#include <filesystem>
#include <string>
#include <vector>

namespace photo_fixtures {

inline void init() {
    static bool done = (VIPS_INIT("tavernil-tests"), true);
    (void)done;
}

// A solid-colour RGB photo; the file's suffix picks the format (.jpg, .png, .webp).
inline void solid(const std::filesystem::path& path, int w, int h, std::vector<double> rgb,
                  int orientation = 0) {
    init();
    std::filesystem::create_directories(path.parent_path());
    vips::VImage img = (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + rgb)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (orientation) img.set("orientation", orientation);
    img.write_to_file(path.string().c_str());
}

// An image with its pixels as given bands and interpretation (CMYK, grey + alpha, ...).
inline void bands(const std::filesystem::path& path, int w, int h, std::vector<double> values,
                  VipsInterpretation interpretation, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    init();
    std::filesystem::create_directories(path.parent_path());
    vips::VImage img =
        (vips::VImage::black(w, h, vips::VImage::option()->set("bands", static_cast<int>(values.size()))) + values)
            .cast(format)
            .copy(vips::VImage::option()->set("interpretation", interpretation));
    img.write_to_file(path.string().c_str());
}

struct Header {
    int width = 0, height = 0, bands = 0;
    VipsBandFormat format = VIPS_FORMAT_NOTSET;
    std::vector<double> first_pixel;
};
inline Header read_header(const std::filesystem::path& path) {
    init();
    vips::VImage img = vips::VImage::new_from_file(path.string().c_str());
    return {img.width(), img.height(), img.bands(), img.format(), img.getpoint(0, 0)};
}

}  // namespace photo_fixtures
