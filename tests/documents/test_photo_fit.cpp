// Thumbnails that fit within a box, and the check that downloaded bytes are a
// whole image.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "documents/pdf/photo_cache.hpp"
#include "photo_fixtures.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode matters on platforms that translate line ends in text mode, which would corrupt the
// image bytes that decodes() is given.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PhotoFit, FitsWithinTheBoxKeepingTheAspectRatio) {
    const fs::path dir = test_support::make_temp_dir();
    struct Caso {
        const char* nome;
        int w, h, box_w, box_h, esperado_w, esperado_h;
    };
    // The expected size comes from the smaller of the two side ratios: 400x200 in a 120x120 box
    // scales by 120/400 = 0.3 to 120x60, and 300x300 in a 140x70 box is held by the height,
    // 70/300, to 70x70.
    const Caso casos[] = {
        {"larga.jpg", 400, 200, 120, 120, 120, 60},
        {"alta.png", 100, 300, 120, 120, 40, 120},
        {"pequena.webp", 50, 40, 120, 120, 50, 40},  // never enlarged
        {"retangulo.jpg", 300, 300, 140, 70, 70, 70},
    };
    for (const auto& c : casos) {
        photo_fixtures::solid(dir / c.nome, c.w, c.h, {200, 10, 10});
        auto m = photo_cache::fit_within(dir / c.nome, c.box_w, c.box_h);
        ASSERT_TRUE(m) << c.nome;
        EXPECT_EQ(m->width, c.esperado_w) << c.nome;
        EXPECT_EQ(m->height, c.esperado_h) << c.nome;
        // Three bytes per pixel with no padding between rows, so 120x60 must hold exactly 21600
        // bytes.
        EXPECT_EQ(m->rgb.size(), static_cast<size_t>(m->width) * m->height * 3) << c.nome;
        // The cast is needed because a red of 200 reads as -56 where char is signed, and the
        // tolerance of 8 allows for lossy compression.
        EXPECT_NEAR(static_cast<unsigned char>(m->rgb[0]), 200, 8) << c.nome;
    }
    // Lying on its side (EXIF orientation 6): the thumbnail stands upright.
    photo_fixtures::solid(dir / "deitada.jpg", 400, 200, {0, 0, 200}, 6);
    // Upright, the 400x200 picture is 200x400, so the 0.3 scale gives 60x120; ignoring the
    // orientation would give 120x60.
    auto m = photo_cache::fit_within(dir / "deitada.jpg", 120, 120);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, 60);
    EXPECT_EQ(m->height, 120);

    std::ofstream(dir / "quebrada.jpg") << "não é imagem";
    EXPECT_FALSE(photo_cache::fit_within(dir / "quebrada.jpg", 120, 120));
    // A box without width gives an empty result even for a good image, just as an unreadable or
    // absent file does.
    EXPECT_FALSE(photo_cache::fit_within(dir / "larga.jpg", 0, 120));
    EXPECT_FALSE(photo_cache::fit_within(dir / "não-existe.jpg", 120, 120));
    fs::remove_all(dir);
}

TEST(PhotoFit, DecodesOnlyWholeImages) {
    const fs::path dir = test_support::make_temp_dir();
    photo_fixtures::solid(dir / "a.jpg", 300, 200, {10, 200, 10});
    photo_fixtures::solid(dir / "a.png", 300, 200, {10, 200, 10});
    const std::string jpg = bytes_of(dir / "a.jpg");
    EXPECT_TRUE(photo_cache::decodes(jpg));
    EXPECT_TRUE(photo_cache::decodes(bytes_of(dir / "a.png")));
    // The first half still carries a valid JPEG header, so a check of the header alone would
    // wrongly accept it.
    EXPECT_FALSE(photo_cache::decodes(jpg.substr(0, jpg.size() / 2)));
    EXPECT_FALSE(photo_cache::decodes(""));
    EXPECT_FALSE(photo_cache::decodes("MZ\x90\x00 executável"));
    fs::remove_all(dir);
}

}  // namespace
