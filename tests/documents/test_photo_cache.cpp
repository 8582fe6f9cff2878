/*
 * Checks the copies of photos made for drawing in a PDF: their size and colours, when a photo is
 * converted again, and where the copies are kept. Most tests write photos into a TestEnv folder,
 * pass them to _normalize_foto_para_draw and read the copy's header back. The conversion counter
 * runs on for the whole process, so tests compare it with a value taken beforehand. What depends
 * on the environment or on process exit is tried in a child: this same program, run again for one
 * test, which gets its input through environment variables and answers with a COPY= line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "documents/pdf/photo_cache.hpp"
#include "log_capture.hpp"
#include "photo_fixtures.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using photo_cache::_normalize_foto_para_draw;

namespace {

// On Linux this link names the running program, so the child is sure to contain the same tests.
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// The mask drops the file type and keeps the permission bits. A path that cannot be read gives 0,
// which never equals the 0700 the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Where a child process that converted `src` put its copy.
fs::path copy_made_by_child(const fs::path& src, std::map<std::string, std::string> env) {
    // Folder variables travel under a prefix, for example HOME as TAVERNIL_TEST_CHILD_HOME, and
    // the child puts them back under their real names once its own test environment is set up.
    std::map<std::string, std::string> child{{"TAVERNIL_TEST_PHOTO", src.string()}};
    for (const auto& [name, value] : env) child["TAVERNIL_TEST_CHILD_" + name] = value;
    // Without the filter the child would run the whole suite, including the tests that start
    // children.
    auto r = test_support::run_process(self_exe().string(), {"--gtest_filter=PhotoCacheChild.ConvertsAndExits"}, child);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The path starts 5 characters after the marker, the length of "COPY=", and ends before the
    // line break. With the marker at 10 and the break at 40, that is 25 characters from 15. No
    // marker gives an empty path, which callers must check.
    const auto at = r.out.find("COPY=");
    if (at == std::string::npos) return {};
    return r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
}

}  // namespace

TEST(PhotoCache, CopiesAreUprightRgbAndAtMost2000Pixels) {
    test_support::TestEnv env;
    struct Case {
        const char* name;
        int w, h;
        int orientation;
        int want_w, want_h;
    };
    // The longer side is brought down to 2000 and the other follows: 4000 x 3000 is halved to 2000
    // x 1500. For 2001 x 999 the factor is 2000 / 2001, which makes the height 998.5 and so 998.
    // Smaller photos are never enlarged.
    const Case cases[] = {
        {"paisagem.jpg", 4000, 3000, 0, 2000, 1500},
        {"retrato.jpg", 3000, 4000, 0, 1500, 2000},
        {"quebrado.jpg", 2001, 999, 0, 2000, 998},  // each side truncated to whole pixels
        {"exato.png", 2000, 1200, 0, 2000, 1200},    // not scaled at the limit
        {"pequena.webp", 640, 480, 0, 640, 480},
        {"deitada.jpg", 300, 200, 6, 200, 300},  // EXIF: rotate 90° to stand upright
    };
    for (const auto& c : cases) {
        const fs::path src = env.root() / c.name;
        photo_fixtures::solid(src, c.w, c.h, {200, 30, 30}, c.orientation);
        auto copy = _normalize_foto_para_draw(src);
        ASSERT_TRUE(copy.has_value()) << c.name;
        EXPECT_EQ(copy->parent_path(), photo_cache::temp_folder()) << c.name;
        EXPECT_EQ(copy->filename().string().rfind("ficha_foto_", 0), 0u) << c.name;
        auto h = photo_fixtures::read_header(*copy);
        EXPECT_EQ(h.width, c.want_w) << c.name;
        EXPECT_EQ(h.height, c.want_h) << c.name;
        EXPECT_EQ(h.bands, 3) << c.name;
        // JPEG is lossy, so the colour may come back a few steps off.
        EXPECT_NEAR(h.first_pixel[0], 200, 8) << c.name;
    }
}

TEST(PhotoCache, OddColourModelsBecomeRgb) {
    test_support::TestEnv env;
    const fs::path cmyk = env.root() / "cmyk.jpg", alpha = env.root() / "transparente.png",
                   grey16 = env.root() / "cinza16.png";
    photo_fixtures::bands(cmyk, 64, 48, {0, 0, 0, 0}, VIPS_INTERPRETATION_CMYK);  // no ink: white
    // The hidden colour under the transparency is black, so merely dropping the alpha band would
    // give a black picture; it has to be laid over white.
    photo_fixtures::bands(alpha, 64, 48, {0, 0, 0, 0}, VIPS_INTERPRETATION_sRGB);  // fully transparent
    // 65535 is full white in 16 bits and must be scaled to 255 in 8 bits, as the format and
    // brightness checks below require.
    photo_fixtures::bands(grey16, 64, 48, {65535}, VIPS_INTERPRETATION_GREY16, VIPS_FORMAT_USHORT);
    for (const fs::path& p : {cmyk, alpha, grey16}) {
        auto copy = _normalize_foto_para_draw(p);
        ASSERT_TRUE(copy.has_value()) << p;
        auto h = photo_fixtures::read_header(*copy);
        EXPECT_EQ(h.bands, 3) << p;
        EXPECT_EQ(h.format, VIPS_FORMAT_UCHAR) << p;
        for (double v : h.first_pixel) EXPECT_GT(v, 240) << p;  // white, not black
    }
}

// Keyed by path, modification time and size: the same photo converts once; a
// photo replaced under the same name, or a copy that vanished, converts again.
TEST(PhotoCache, ConvertsOncePerPhotoVersion) {
    test_support::TestEnv env;
    const fs::path src = env.root() / "lote.jpg";
    photo_fixtures::solid(src, 800, 600, {10, 10, 200});
    const auto before = photo_cache::conversion_count();
    auto first = _normalize_foto_para_draw(src);
    ASSERT_TRUE(first);
    EXPECT_EQ(_normalize_foto_para_draw(src), first);
    // The same file spelled with an extra "." must find the same cache entry.
    EXPECT_EQ(_normalize_foto_para_draw(env.root() / "." / "lote.jpg"), first);
    EXPECT_EQ(photo_cache::conversion_count(), before + 1);

    photo_fixtures::solid(src, 900, 600, {10, 200, 10});  // replaced: new size and time
    // Moves the time on explicitly, because two writes in quick succession could otherwise carry
    // the same timestamp.
    fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
    auto second = _normalize_foto_para_draw(src);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(photo_fixtures::read_header(*second).width, 900);
    EXPECT_NEAR(photo_fixtures::read_header(*second).first_pixel[1], 200, 8);

    // The photo is unchanged here and only its copy is gone, so a remembered path must not be
    // returned without a look at the disk. This is the third conversion after the first and the
    // replaced photo.
    fs::remove(*second);
    auto third = _normalize_foto_para_draw(src);
    ASSERT_TRUE(third);
    EXPECT_TRUE(fs::exists(*third));
    EXPECT_EQ(photo_cache::conversion_count(), before + 3);
}

TEST(PhotoCache, ConcurrentRunsShareTheCache) {
    test_support::TestEnv env;
    const fs::path src = env.root() / "compartilhada.png";
    photo_fixtures::solid(src, 500, 400, {1, 2, 3});
    // Sized before the threads start: each one writes only its own slot, so the vector needs no
    // lock. The index is captured by value because the loop goes on changing it.
    std::vector<std::optional<fs::path>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = _normalize_foto_para_draw(src); });
    // All threads must have ended before the results are read.
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_TRUE(fs::exists(*g));
    }
    EXPECT_EQ(_normalize_foto_para_draw(src), _normalize_foto_para_draw(src));
}

TEST(PhotoCache, UndecodablePhotoIsAWarningNotACrash) {
    test_support::TestEnv env;
    ReportWarnings warnings;
    const fs::path junk = env.root() / "foto.jpg", truncated = env.root() / "cortada.png";
    test_support::write_file(junk, "isto não é uma foto");
    photo_fixtures::solid(truncated, 50, 50, {0, 0, 0});
    std::string bytes = test_support::read_file(truncated);
    // Twenty bytes hold the 8-byte PNG signature, the length and type of the first chunk, and the
    // width only. The file still looks like a PNG but cannot be decoded.
    test_support::write_file(truncated, bytes.substr(0, 20));
    EXPECT_FALSE(_normalize_foto_para_draw(junk).has_value());
    EXPECT_FALSE(_normalize_foto_para_draw(junk).has_value());  // known bad: not tried again
    EXPECT_FALSE(_normalize_foto_para_draw(truncated).has_value());
    EXPECT_FALSE(_normalize_foto_para_draw(env.root() / "sumiu.jpg").has_value());
    const std::string log = warnings.all();
    EXPECT_NE(log.find("Falha ao normalizar foto para o PDF (" + junk.string() + "): "), std::string::npos) << log;
    EXPECT_NE(log.find("Falha ao normalizar foto para o PDF (" + truncated.string() + "): "), std::string::npos);
    // First and last match being the same means one warning for two attempts. The check above has
    // already shown that there is a match at all.
    EXPECT_EQ(log.find("(" + junk.string() + ")"), log.rfind("(" + junk.string() + ")"));

    // Repaired under the same name: converts now.
    photo_fixtures::solid(junk, 40, 30, {0, 0, 0});
    // The failure was remembered for the old version of the file; a later time makes this a new
    // version, which is tried afresh.
    fs::last_write_time(junk, fs::last_write_time(junk) + std::chrono::seconds(5));
    EXPECT_TRUE(_normalize_foto_para_draw(junk).has_value());
}

TEST(PhotoCache, PrepareConvertsEachPhotoOnce) {
    test_support::TestEnv env;
    std::vector<fs::path> photos;
    for (int i = 0; i < 6; ++i) {
        photos.push_back(env.root() / ("p" + std::to_string(i) + ".jpg"));
        // Each photo has its own red, 40 apart, while the check below allows 8, so a copy handed
        // out for the wrong photo would be noticed.
        photo_fixtures::solid(photos.back(), 2100, 1500, {40.0 * i, 0, 0});
    }
    photos.push_back(photos.front());  // listed twice
    const auto before = photo_cache::conversion_count();
    photo_cache::prepare(photos);
    // Seven entries, six different photos.
    EXPECT_EQ(photo_cache::conversion_count(), before + 6);
    for (int i = 0; i < 6; ++i) {
        auto copy = _normalize_foto_para_draw(photos[i]);
        ASSERT_TRUE(copy);
        EXPECT_NEAR(photo_fixtures::read_header(*copy).first_pixel[0], 40.0 * i, 8);
    }
    // Still the same count: the calls in the loop were served by what prepare had made.
    EXPECT_EQ(photo_cache::conversion_count(), before + 6);
}

// Run in a child process by the tests below: converts one photo and says where
// the copy went. The child's own test environment has folders of its own; the
// parent hands it the cache and home folders to use instead.
TEST(PhotoCacheChild, ConvertsAndExits) {
    const char* src = std::getenv("TAVERNIL_TEST_PHOTO");
    // In an ordinary run of the suite the variable is not set and this test steps aside.
    if (!src) GTEST_SKIP() << "only as the child of PhotoCache.FolderIsEmptiedWhenTheProcessEnds";
    // Has to come before the conversion, which picks the folder from these variables. An empty
    // value is passed on as well, which is how the case without XDG_CACHE_HOME is made.
    for (const char* name : {"XDG_CACHE_HOME", "HOME"})
        if (const char* v = std::getenv((std::string("TAVERNIL_TEST_CHILD_") + name).c_str())) ::setenv(name, v, 1);
    auto copy = _normalize_foto_para_draw(src);
    ASSERT_TRUE(copy);
    std::printf("COPY=%s\n", copy->string().c_str());
    std::fflush(stdout);
}

// Every account has its own folder of copies, kept to itself: a folder another
// account (or an earlier shared one) made is never where a copy goes.
TEST(PhotoCache, CopiesGoToTheUsersOwnCacheFolder) {
    test_support::TestEnv env;
    const fs::path src = env.root() / "foto.jpg";
    photo_fixtures::solid(src, 64, 64, {0, 0, 0});
    const auto own = _normalize_foto_para_draw(src);
    ASSERT_TRUE(own);
    // The layout is Tavernil, then a folder for the process, then the copy; both folders must be
    // open to their owner alone.
    EXPECT_EQ(own->parent_path().parent_path().filename(), "Tavernil");
    EXPECT_EQ(mode_of(own->parent_path()), 0700u);
    EXPECT_EQ(mode_of(own->parent_path().parent_path()), 0700u);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        fs::path root;
    } cases[] = {
        {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", (env.root() / "cache").string()}}, env.root() / "cache" / "Tavernil"},
        {"~/.cache without it",
         {{"XDG_CACHE_HOME", ""}, {"HOME", env.home().string()}},
         env.home() / ".cache" / "Tavernil"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of that name left open to everybody is narrowed to its owner.
        fs::create_directories(c.root);
        // Set separately because the umask limits the permissions that create_directories gives.
        fs::permissions(c.root, fs::perms::all);
        const fs::path copy = copy_made_by_child(src, c.env);
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(copy.parent_path().parent_path(), c.root);
        EXPECT_EQ(mode_of(c.root), 0700u);
        EXPECT_EQ(copy.parent_path().filename().string().rfind("fotos_", 0), 0u) << copy;
    }
}

TEST(PhotoCache, FolderIsEmptiedWhenTheProcessEnds) {
    test_support::TestEnv env;
    const fs::path src = env.root() / "filho.jpg";
    photo_fixtures::solid(src, 64, 64, {0, 0, 0});
    ASSERT_TRUE(_normalize_foto_para_draw(src));  // this process's folder exists
    // Two levels above this process's folder, past Tavernil, lies the cache home; giving it to the
    // child puts both processes' folders side by side.
    const fs::path cache_home = photo_cache::temp_folder().parent_path().parent_path();
    const fs::path copy = copy_made_by_child(src, {{"XDG_CACHE_HOME", cache_home.string()}});
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.parent_path().parent_path(), photo_cache::temp_folder().parent_path());
    EXPECT_NE(copy.parent_path(), photo_cache::temp_folder());  // one folder per process
    // The child has ended by now, and its folder must be gone along with the copy.
    EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
}
