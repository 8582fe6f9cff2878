#pragma once
// The company's reports folder as the office's file browser sees it: day
// folders, "PENDENCIAS", and the documents inside them.
//
//     auto target = report_files::_resolve_relatorios_folder(base, query_folder);
//     if (!target) return Json::array();          // leads outside the base
//     auto file = report_files::_safe_join_file(*target, name);  // ApiError 400
//
// On the hosted server the reports folder is the company's data folder, so it
// also holds the company's store files (records, databases, registers):
// is_store_file names them, and listings, downloads and deletions leave them
// alone there. Every name from a request is resolved inside its folder
// (server::resolve_inside), links included, so nothing outside is reached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::reports::report_files {

namespace fs = std::filesystem;

// The reports folder of the company the access guard admitted for the request
// (ApiError when it admits none); nothing when the server knows no folder for it.
std::optional<fs::path> guarded_base(Request& request);

inline constexpr const char* kBadFolder = "Pasta invalida";
inline constexpr const char* kBadFile = "Arquivo invalido";
inline constexpr const char* kNotFound = "Arquivo nao encontrado";

// True for a top-level name of the company's store in its data folder: the
// record files and internal copies, the scale files, the databases, the
// registers, the meta and extras files, the prefill slot, "OCORRENCIAS",
// "backup", and any ".db", ".json" or ".lock" file.
bool is_store_file(std::string_view name);

// The sub-folder a client named, inside the base: "" or "." is the base; "/" and
// "\" both separate. Nothing when it leads outside (".." or a link pointing away).
std::optional<fs::path> _resolve_relatorios_folder(const fs::path& base, std::string_view folder);
// The most recently modified direct sub-folder, skipping dot names and
// "LOG_GERADOS" (any case); nothing when there is none or the base is missing.
std::optional<fs::path> _resolve_latest_folder(const fs::path& base);
// The file of that name (its last path component) inside the folder. Throws
// ApiError(400, "Arquivo invalido") for "", ".", "..", a name holding "..",
// or one that resolves outside.
fs::path _safe_join_file(const fs::path& folder, std::string_view filename);

// True when the file sits at the top of the hosted reports folder and is a store file.
bool hidden_store_file(const fs::path& base, const fs::path& file, bool hosted);

// The listing of "/api/files": the named folder, else the newest sub-folder,
// else the base. [] when the target is outside or missing.
Json list_files(const fs::path& base, const std::optional<std::string>& folder, bool hosted);
// Names of the base's sub-folders (no dot names), "PENDENCIAS" first, then newest first.
Json list_folders(const fs::path& base);

// Removes the named entries of the folder (files, or folders with what they
// hold); names with "..", "/" or "\" are skipped, and at the top of the hosted
// reports folder the store files too. Answers how many were removed.
int delete_selected(const fs::path& base, const fs::path& folder, const std::vector<std::string>& names, bool hosted);
// Removes the regular files directly in the base: on the hosted server only the
// documents (".pdf", images, ".zip", ".xls(x)", ".doc(x)"). Nothing when the
// base does not exist.
std::optional<int> delete_top_files(const fs::path& base, bool hosted);

// The file as a download named `name` (quotes and control characters dropped
// from the plain form; the UTF-8 name in filename*).
Response download(const fs::path& file, std::string_view name);

// True for a name of a kind the listings show (".pdf", ".csv", spreadsheets,
// images, ".zip", ".txt", ".doc(x)"; any case).
bool is_listed_type(std::string_view name);

// True for names whose documents a merge takes (".pdf", any case).
bool is_pdf_name(std::string_view name);
// A selected name that may name an entry of its folder: not empty, no "..", "/" or "\".
bool is_plain_name(std::string_view name);

}  // namespace server::reports::report_files
