#pragma once
// Photos ready for a PDF: phone photos come in CMYK, with colour profiles, lying
// on their side (EXIF orientation), with transparency or at 12 megapixels. Each
// is turned once per process into an upright RGB JPEG of at most 2,000 pixels
// on its longer side (Lanczos), kept in this process's own folder of the
// user's cache ("<cache>/Tavernil/fotos_<pid>", both levels owner-only), and
// reused by every later document while the source file is unchanged.
//
// The cache is keyed by the source's path, modification time and size, so a
// photo replaced under the same name prints anew. The folder is emptied when the
// process ends; folders left by processes that died long ago are removed.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace photo_cache {

namespace fs = std::filesystem;

inline constexpr int MAX_LADO_FOTO_PX = 2000;

// The copy to draw. When the photo cannot be decoded, the warning
// "Falha ao normalizar foto para o PDF (<path>): <error>" is logged and nothing
// is answered (and the photo is not tried again until its file changes); when it decodes but the copy cannot be written, the same warning
// is logged and the source path is answered, to be drawn as it is.
std::optional<fs::path> _normalize_foto_para_draw(const fs::path& source);

// Converts the photos that are not in the cache yet, a few at a time, so that a
// document with many new photos waits for the slowest batch, not for each in turn.
inline constexpr std::size_t MAX_CONVERSOES_SIMULTANEAS = 4;
void prepare(const std::vector<fs::path>& sources);

// A photo fitted within w x h pixels, aspect ratio kept, upright, 8-bit RGB
// rows without padding (width * 3 bytes each). Only the pixels needed are
// decoded (JPEG shrink-on-load), so thumbnails of large photos are cheap.
struct Miniatura {
    int width = 0;
    int height = 0;
    std::string rgb;
};
// Nothing when the file does not decode or w, h are not positive. Any thread.
std::optional<Miniatura> fit_within(const fs::path& source, int w, int h);
// A worker thread that used fit_within or decodes gives back libvips' buffers.
void release_thread();
// True when the bytes decode as an image (the header and the whole pixel data).
bool decodes(const std::string& bytes);
// Starts the image library now. Its start-up writes the process environment,
// which is safe only before other threads run: programs call this first thing
// (a later first use on a worker would race every getenv).
void init_library();

// This process's folder of copies (created on first use), in
// platform::user_cache_dir() / "Tavernil".
fs::path temp_folder();

// How many photos this process has converted (cache hits do not count).
std::size_t conversion_count();

}  // namespace photo_cache
