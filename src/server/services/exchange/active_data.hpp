#pragma once
// A company's species record files as they stand on the server (the active
// data): their modification times, for the desktop's pull to tell which are
// newer here; the files themselves; their rows as JSON for a web editor; and a
// save that replaces one species file with edited rows.
//
// A record file missing on the hosted server is first restored from the
// company's object-storage copy ("BACKUP_<id>"). Reads never fail with an error
// status: they answer {}, [] or the fixed species. Rows come back as text,
// exactly as stored ("007" stays "007").

#include <filesystem>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"

namespace server::exchange::active_data {

namespace fs = std::filesystem;

inline constexpr const char* kNotFound = "Arquivo não encontrado";
inline constexpr const char* kFerroRequired = "O campo Ferro é obrigatório em cada linha.";

// What a save takes at most.
inline constexpr std::size_t kMaxColumns = 64;
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxRows = 200000;

// Species name -> modification time in epoch seconds, for each species of the
// company's list whose record file is here; a file only in object storage
// counts as changed now. Object storage is asked only when a file is missing
// here. {} on any error.
Json status(const std::string& company);

// The company's species list; ["Bovino", "Suíno"] on error.
Json species(const std::string& company);

// The record file (restored first when needed); nothing when it is missing everywhere.
std::optional<fs::path> record_file(const std::string& species, const std::string& company);

// The rows of the species file, every value as its text; [] when the file is
// missing, empty or unreadable.
Json rows(const std::string& species, const std::string& company);

// 200, or the answer's status and detail.
struct Saved {
    int status = 200;
    std::string detail{};
    bool ok() const { return status == 200; }
};

// Replaces the species file with the rows: a row without "FERRO" refuses the
// whole save (nothing written). "TOTAL" is "MACHOS" plus "FÊMEAS" (else
// "FEMEAS") as whole numbers, when the row has either. The file's columns stay
// in their order, new keys follow in their order of first appearance; an empty
// list leaves the header alone. Starts the object-storage copy afterwards.
Saved save_all(const std::string& species, const std::string& company, const Json& rows);

}  // namespace server::exchange::active_data
