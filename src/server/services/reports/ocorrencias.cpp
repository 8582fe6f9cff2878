/*
 * Keeps photo files in one folder per brand, with no record of them besides the directory itself.
 * Saving resolves the brand to its folder, writes and syncs a temporary file there, then
 * hard-links it to a name built from the time of receipt. Listing and lookup share one name test
 * and take regular files only, judged without following links. Concurrent saves need no lock,
 * because the link call itself settles who gets a name.
 */
#include "server/services/reports/ocorrencias.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/text/text_utils.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/api_error.hpp"
#include "server/web/http.hpp"

namespace server::reports::ocorrencias {

namespace {

// "%Y%m%d_%H%M%S_" and the microseconds as six digits, local time.
std::string moment_stem(floor::Clock::time_point at) {
    // Casting to whole seconds leaves the fraction as the remainder: 08:15:02.123456 splits into
    // 08:15:02 and 123456 microseconds.
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(at);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - secs).count();
    const std::time_t tt = floor::Clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[40];
    const auto n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    // strftime returns the length without the terminator, 15 here, so the microseconds overwrite
    // it; 15 + 7 + 1 bytes fit well within 40.
    std::snprintf(buf + n, sizeof buf - n, "_%06lld", static_cast<long long>(micros));
    return buf;
}

// write may take fewer bytes than offered, so the view shrinks by what was taken until nothing is
// left. An interrupted call is repeated, and a zero return counts as failure so the loop cannot
// spin.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("falha ao gravar a foto: ") + std::strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A temporary file beside the photos, never listed (it does not end like a photo).
fs::path write_temporary(const fs::path& folder, std::string_view data) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The temporary file must share the photo's folder, since a hard link cannot cross file
        // systems. O_EXCL refuses a name already in use, and the next attempt draws another
        // number.
        const fs::path tmp = folder / (".recebendo_" + std::to_string(rd()) + ".tmp");
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw std::runtime_error(std::string("falha ao criar a foto: ") + std::strerror(errno));
        }
        // The bytes are synced before the path is returned, so the final name is linked only to
        // flushed data. On failure the file is removed here, and the caller has nothing to clean
        // up.
        try {
            write_all(fd, data);
            if (::fsync(fd) != 0) throw std::runtime_error("falha ao gravar a foto");
        } catch (...) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw;
        }
        ::close(fd);
        return tmp;
    }
    throw std::runtime_error("falha ao criar a foto");
}

// A missing or unreadable folder gives an empty list, and an error midway keeps the names read so
// far. Links and folders are skipped even when their names end like a photo.
std::vector<std::string> photos_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code sec;
        if (is_photo_name(name) && it->symlink_status(sec).type() == fs::file_type::regular) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// "x.PNG " gives ".png" and "x.gif" falls back to ".jpg", so every name save_photo builds passes
// is_photo_name.
std::string photo_extension(std::string_view uploaded_name) {
    const std::string low = text::lower(text::trim(uploaded_name));
    for (std::string_view e : {".jpg", ".jpeg", ".png", ".webp"})
        if (std::string_view(low).ends_with(e)) return std::string(e);
    return ".jpg";
}

// The name is not trimmed here, so "x.jpg " with a trailing space is no photo name.
bool is_photo_name(std::string_view name) {
    const std::string low = text::lower(name);
    for (std::string_view e : {".jpg", ".jpeg", ".png", ".webp"})
        if (std::string_view(low).ends_with(e)) return true;
    return false;
}

SavedPhoto save_photo(std::string_view ferro, std::string_view uploaded_name, std::string_view data,
                      const config::CompanyArg& company) {
    const auto [folder, folder_name] = server_misc::_ocorrencia_ferro_dir(ferro, company);
    // Both refusals come before create_directories, so a rejected upload makes no folder here.
    if (!folder) throw ApiError(400, kBadBrand);
    if (data.size() > kMaxPhotoBytes) throw ApiError(413, "Foto grande demais (máximo de 20 MiB).");
    fs::create_directories(*folder);
    // The moment is taken before the write, so a slow disk does not shift the name.
    const std::string stem = moment_stem(floor::now());
    const std::string ext = photo_extension(uploaded_name);
    const fs::path tmp = write_temporary(*folder, data);
    // link() never replaces: a name taken by another photo moves to the next suffix.
    for (int n = 1; n < 10000; ++n) {
        // The first try has no suffix, "..._123456.jpg", and the second is "..._123456_2.jpg". The
        // extension is part of the clash, so a .png of the same microsecond keeps its plain name.
        const std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + ext;
        const fs::path target = *folder / name;
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return {folder_name, name, target};
        }
        if (errno != EEXIST) break;
    }
    // The error text is copied before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error("falha ao salvar a foto: " + why);
}

// A brand without a folder gets an empty list here, not the error that save_photo throws.
Json list_brand(std::string_view ferro, const config::CompanyArg& company) {
    const auto [folder, folder_name] = server_misc::_ocorrencia_ferro_dir(ferro, company);
    Json fotos = Json::array();
    if (folder)
        for (auto& n : photos_in(*folder)) fotos.push_back(std::move(n));
    return {{"folder", folder_name}, {"fotos", std::move(fotos)}};
}

Json list_all(const config::CompanyArg& company, std::string* failure) {
    Json all = Json::object();
    try {
        const fs::path root = config::get_company_ocorrencias_dir(company);
        std::error_code ec;
        std::vector<std::string> folders;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // A link to a folder is not taken for a brand folder.
            if (it->symlink_status(sec).type() == fs::file_type::directory)
                folders.push_back(it->path().filename().string());
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& f : folders) {
            auto photos = photos_in(root / f);
            if (!photos.empty()) all[f] = photos;
        }
    } catch (const std::exception& e) {
        if (failure) *failure = e.what();
    }
    return all;
}

std::optional<fs::path> photo_path(std::string_view ferro, std::string_view name, const config::CompanyArg& company) {
    const auto [folder, folder_name] = server_misc::_ocorrencia_ferro_dir(ferro, company);
    if (!folder) return std::nullopt;
    // Only the last component counts, with either separator: "a\b/x.jpg" becomes "x.jpg".
    std::string last = text::replace_all(text::trim(name), "\\", "/");
    if (const auto slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
    if (!is_photo_name(last)) return std::nullopt;  // the folder serves its photos, nothing else
    auto inside = resolve_inside(*folder, last);
    std::error_code ec;
    // The entry itself is examined, so a link is refused even when it points to a photo in the
    // same folder.
    if (!inside || fs::symlink_status(*folder / last, ec).type() != fs::file_type::regular) return std::nullopt;
    return inside;
}

}  // namespace server::reports::ocorrencias
