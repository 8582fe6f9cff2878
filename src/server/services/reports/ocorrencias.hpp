#pragma once
// Occurrence photos of a brand, kept in "OCORRENCIAS/<brand folder>" of the
// company, one file per photo named by its moment of receipt:
//
//     auto saved = ocorrencias::save_photo(" 745.0 ", "x.PNG", bytes, company);
//     // saved.folder == "745", saved.filename == "20250307_081502_123456.png"
//
// A photo is written under a temporary name and linked into place, so a
// listing never shows half a photo and two photos of the same microsecond
// both stay ("_2", "_3" before the extension).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"

namespace server::reports::ocorrencias {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxPhotoBytes = 20ull * 1024 * 1024;
inline constexpr const char* kBadBrand = "Ferro inválido.";
inline constexpr const char* kNoPhoto = "Foto não encontrada.";

// ".jpg", ".jpeg", ".png" or ".webp" of the uploaded name (lower case), else ".jpg".
std::string photo_extension(std::string_view uploaded_name);
// True for the names listings show.
bool is_photo_name(std::string_view name);

struct SavedPhoto {
    std::string folder;
    std::string filename;
    fs::path path;
};
// Stores the bytes as received. Throws ApiError 400 "Ferro inválido." for a
// brand without a folder name, 413 for a photo over kMaxPhotoBytes, and
// std::runtime_error when the file cannot be written.
SavedPhoto save_photo(std::string_view ferro, std::string_view uploaded_name, std::string_view data,
                      const config::CompanyArg& company);

// {"folder": brand folder name ("" without one), "fotos": [names in code-point order]}.
Json list_brand(std::string_view ferro, const config::CompanyArg& company);
// {brand folder: [photo names]} of every brand folder holding a photo, in name order.
// Folders read before a failure are kept; `failure` gets its text.
Json list_all(const config::CompanyArg& company, std::string* failure = nullptr);
// The photo file of the brand, or nothing (no folder, a name that is not a
// photo's plain file there, a link pointing away).
std::optional<fs::path> photo_path(std::string_view ferro, std::string_view name, const config::CompanyArg& company);

}  // namespace server::reports::ocorrencias
