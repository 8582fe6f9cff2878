/*
 * Turns photos into upright sRGB JPEG copies of limited size for the PDF reports, and keeps them
 * in a private folder of this process until it ends. A request looks the photo up by path,
 * modification time and size, and converts and stores it only when no usable copy exists; failures
 * to decode are remembered too. `prepare` runs the same request on several threads ahead of
 * drawing, sharing one process-wide cache whose map is guarded by a mutex. Small raw thumbnails
 * and the check that bytes decode go straight to libvips and bypass the cache. Whatever uses
 * libvips here starts it first.
 */
#include "documents/pdf/photo_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/logging_config.hpp"
#include "core/platform/platform.hpp"

namespace photo_cache {

namespace {

using Key = std::tuple<std::string, long long, std::uintmax_t>;  // path, mtime, size

// Copies of processes that ended without cleaning up are removed after this long.
constexpr auto STALE_FOLDER_AGE = std::chrono::hours(48);

// Runs once however many threads arrive together. If the start fails, the exception leaves the
// once_flag unset, and the next call tries again.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("tavernil") != 0) throw std::runtime_error("libvips não iniciou");
        // Photos are read from memory; the operation cache would only hold on to
        // decoded pixels of files that may change under the same name.
        vips_cache_set_max(0);
    });
}

}  // namespace

void init_library() { ensure_vips(); }

namespace {

// The copies are photos of the floor: they stay in the user's own cache, never
// in a folder every account of the machine shares.
fs::path program_cache_root() { return platform::user_cache_dir() / "Tavernil"; }

// Makes `folder` (its parents too) for its owner alone: an existing folder of
// ours is narrowed to the owner, one of another account is refused.
bool make_private_folder(const fs::path& folder) {
    std::error_code ec;
    // An error here is ignored because the mkdir below then fails as well.
    fs::create_directories(folder.parent_path(), ec);
    // The mode is given at creation, so the folder is at no moment open to others. One that
    // already exists goes on to the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place is refused as not
    // being a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Any right for group or others calls for a chmod: 0755 & 077 leaves 055, while 0700 & 077
    // leaves 0.
    return (st.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

void remove_stale_folders(const fs::path& root, const fs::path& own) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (p == own || p.filename().string().rfind("fotos_", 0) != 0) continue;
        // A separate error for each entry: a folder that cannot be read or removed must not end
        // the scan, which stops on `ec`.
        std::error_code tec;
        auto when = fs::last_write_time(p, tec);
        if (!tec && now - when > STALE_FOLDER_AGE) fs::remove_all(p, tec);
    }
}

// A converted photo, or a photo known not to decode (until the file changes).
struct Entry {
    fs::path copy;
    bool undecodable = false;
};

// `lock` guards `copies` only; the counters are atomic and `folder` does not change after
// construction. The process id in the folder name keeps processes running side by side apart.
struct Cache {
    std::mutex lock;
    std::map<Key, Entry> copies;
    fs::path folder = program_cache_root() / ("fotos_" + std::to_string(::getpid()));
    std::atomic<std::size_t> conversions{0};
    std::atomic<unsigned> sequence{0};

    Cache() {
        if (make_private_folder(folder.parent_path()) && make_private_folder(folder))
            remove_stale_folders(folder.parent_path(), folder);
    }
    // Process end: the copies go with the process.
    ~Cache() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// Built at first use, which also creates the folder and sweeps old ones, and destroyed at normal
// process exit, which deletes the copies.
Cache& cache() {
    static Cache c;
    return c;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("arquivo não pode ser aberto");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Upright, sRGB, no transparency, 8 bits, at most MAX_LADO_FOTO_PX on the longer
// side; answered as JPEG bytes. Throws when the photo does not decode.
std::string convert(const std::string& data) {
    ensure_vips();
    using vips::VImage;
    // libvips reads from `data` without copying it and decodes lazily, so the bytes must stay
    // alive until the JPEG has been saved below.
    VImage img = VImage::new_from_buffer(data.data(), data.size(), "");
    // Done before measuring, so that width and height are those of the upright photo.
    img = img.autorot();
    if (img.get_typeof(VIPS_META_ICC_NAME) != 0) {
        try {
            img = img.icc_transform("srgb", VImage::option()->set("embedded", true));
        } catch (const vips::VError&) {
            // A broken profile: the plain conversion below still gives RGB.
        }
    }
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // Transparent parts turn white. This comes after the conversion to sRGB, where 255 means
    // white, and before surplus bands are dropped.
    if (img.has_alpha()) img = img.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);

    const int w = img.width(), h = img.height();
    const int longer = std::max(w, h);
    if (longer > MAX_LADO_FOTO_PX) {
        const double f = static_cast<double>(MAX_LADO_FOTO_PX) / longer;
        // With a limit of 1000, a photo of 3000 x 2000 becomes 1000 x 666. The 1e-9 keeps the
        // longer side from dropping to 999 when the product lands just under the limit, and max(1,
        // ...) keeps a very thin photo from losing a side.
        const int tw = std::max(1, static_cast<int>(std::floor(w * f + 1e-9)));
        const int th = std::max(1, static_cast<int>(std::floor(h * f + 1e-9)));
        // The two scales are given separately because rounding down makes them differ slightly.
        img = img.resize(static_cast<double>(tw) / w, VImage::option()
                                                          ->set("vscale", static_cast<double>(th) / h)
                                                          ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                                          ->set("gap", 0.0));
        if (img.width() != tw || img.height() != th)
            img = img.embed(0, 0, tw, th, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    // The pixels are really computed here, so damage past the header of a photo may only throw at
    // this point.
    VipsBlob* blob = img.jpegsave_buffer(VImage::option()->set("Q", 90)->set("strip", true));
    size_t len = 0;
    const void* bytes = vips_blob_get(blob, &len);
    // The bytes belong to the blob and are copied before it is released.
    std::string out(static_cast<const char*>(bytes), len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

void warn(const fs::path& source, const std::string& error) {
    logging_config::get_logger("reports")->warn("Falha ao normalizar foto para o PDF ({}): {}", source.string(),
                                                error);
}

std::string vips_message(const vips::VError& e) {
    std::string m = e.what();
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// A file changed under the same name gets a new key and is converted again. The path is made
// absolute and normalized in its text, so "a/../b.jpg" and "b.jpg" share an entry. Time and size
// that cannot be read count as 0 instead of throwing.
Key key_of(const fs::path& source) {
    std::error_code ec;
    const fs::path abs = fs::absolute(source, ec);
    const std::string path_key = (ec ? source : abs).lexically_normal().string();
    const auto mtime = fs::last_write_time(source, ec);
    const long long mtime_key = ec ? 0 : static_cast<long long>(mtime.time_since_epoch().count());
    const std::uintmax_t size = fs::file_size(source, ec);
    return Key{path_key, mtime_key, ec ? 0 : size};
}

}  // namespace

fs::path temp_folder() { return cache().folder; }

std::size_t conversion_count() { return cache().conversions.load(); }

// Answers the copy, nothing when the photo cannot be read or decoded, or `source` itself when the
// copy could not be written. The mutex is not held while converting, so threads work in parallel;
// two asking for the same photo at once may both convert it, and the later entry stays.
std::optional<fs::path> _normalize_foto_para_draw(const fs::path& source) {
    Cache& c = cache();
    const Key key = key_of(source);
    std::error_code ec;
    {
        std::lock_guard g(c.lock);
        if (auto it = c.copies.find(key); it != c.copies.end()) {
            if (it->second.undecodable) return std::nullopt;
            // The copy may have been deleted from disk meanwhile; its entry is then dropped and
            // the photo converted again.
            if (fs::exists(it->second.copy, ec)) return it->second.copy;
            c.copies.erase(it);
        }
    }

    std::string jpeg;
    std::string error;
    try {
        jpeg = convert(read_all(source));
    } catch (const vips::VError& e) {
        error = vips_message(e);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        warn(source, error);
        std::lock_guard g(c.lock);
        // Later requests answer at once, with no new attempt or warning. A file that was missing
        // has time and size 0 in its key, so it is tried afresh once it exists.
        c.copies[key] = Entry{{}, true};
        return std::nullopt;
    }
    c.conversions++;

    const fs::path copy =
        c.folder / ("ficha_foto_" + std::to_string(c.sequence++) + "_" + std::to_string(std::random_device{}()) +
                    ".jpg");
    try {
        // Checked for each copy, as the folder may have been removed since the start; this creates
        // it again.
        if (!make_private_folder(c.folder.parent_path()) || !make_private_folder(c.folder))
            throw std::runtime_error("pasta de cópias indisponível: " + c.folder.string());
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        // Closing flushes the last bytes, so a full disk shows in the test below.
        out.close();
        if (!out) throw std::runtime_error("não foi possível gravar " + copy.string());
    } catch (const std::exception& e) {
        // Removes a half-written copy. Nothing is stored in the map, so the next request tries
        // again.
        fs::remove(copy, ec);
        warn(source, e.what());
        return source;
    }
    std::lock_guard g(c.lock);
    c.copies[key] = Entry{copy, false};
    return copy;
}

// Converts ahead and drops the answers: later requests find the copies in the cache. Repeated
// paths are removed first, or two workers could convert the same photo.
void prepare(const std::vector<fs::path>& sources) {
    std::vector<fs::path> todo;
    for (const fs::path& s : sources)
        if (std::find(todo.begin(), todo.end(), s) == todo.end()) todo.push_back(s);
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may answer 0, which counts as 1. With 8 threads and 10 photos the bound
    // is 4, or less if the constant is lower.
    const size_t workers = std::min<size_t>({todo.size(), MAX_CONVERSOES_SIMULTANEAS, std::max(1u, hw / 2)});
    if (workers <= 1) {
        for (const fs::path& s : todo) _normalize_foto_para_draw(s);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            // The atomic counter hands each index to one worker, so a slow photo does not hold up
            // the others.
            for (size_t i; (i = next++) < todo.size();) _normalize_foto_para_draw(todo[i]);
            vips_thread_shutdown();  // this thread's libvips buffers go with it
        });
    for (auto& t : pool) t.join();
}

// Gives raw pixels, three bytes each, keeping proportions and never enlarging: in a box of 200 x
// 200, a photo of 400 x 300 becomes 200 x 150 and one of 100 x 80 stays as it is. Any failure
// answers nothing.
std::optional<Miniatura> fit_within(const fs::path& source, int w, int h) {
    if (w <= 0 || h <= 0) return std::nullopt;
    try {
        ensure_vips();
        using vips::VImage;
        // thumbnail() picks the shrink-on-load factor itself and turns the photo
        // upright by its EXIF orientation.
        VImage img = VImage::thumbnail(source.string().c_str(), w,
                                       VImage::option()->set("height", h)->set("size", VIPS_SIZE_DOWN));
        img = img.colourspace(VIPS_INTERPRETATION_sRGB);
        if (img.has_alpha()) img = img.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
        if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
        // A grey image gets its band three times, as the result must be RGB.
        if (img.bands() == 1) img = img.bandjoin({img, img});
        if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
        size_t len = 0;
        // The buffer is allocated by libvips for the caller, hence the copy and the g_free.
        void* mem = img.write_to_memory(&len);
        Miniatura m{img.width(), img.height(), std::string(static_cast<const char*>(mem), len)};
        g_free(mem);
        if (m.width <= 0 || m.height <= 0 || m.rgb.size() != static_cast<size_t>(m.width) * m.height * 3)
            return std::nullopt;
        return m;
    } catch (...) {
        return std::nullopt;
    }
}

// For threads the caller runs itself; the workers of `prepare` do this on their own.
void release_thread() { vips_thread_shutdown(); }

bool decodes(const std::string& bytes) {
    if (bytes.empty()) return false;
    try {
        ensure_vips();
        using vips::VImage;
        // Without `fail_on`, libvips may fill in the missing part of a cut file and report
        // success.
        VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                             VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        // avg() reads every pixel: a cut file fails here, not at the header.
        (void)img.avg();
        return img.width() > 0 && img.height() > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace photo_cache
