#pragma once
// Documents the office selected, shared as one file: the PDFs merged, any
// files packed into a ZIP sorted by document kind, or a day folder merged.
// Every result is written under a temporary name and renamed into place, so a
// listing or a download never meets half a file.
//
//     auto out = merge_zip::zip_selection(base, target, folder_text, names);
//     if (out.status != 200) return Response::json(out.status, {{"error", out.error}});

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::reports::merge_zip {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxZipEntries = 5000;
inline constexpr std::uintmax_t kMaxZipBytes = 1ull << 30;
inline constexpr const char* kTooLarge = "Seleção grande demais";
inline constexpr const char* kNoPdf = "Nenhum PDF encontrado para mesclar";

// The folder an entry of a kind goes to: "DESCIDA", "CURRAIS", "IMAGENS", ...
std::string bucket_of(std::string_view name);
// The selection's "folder" speaks of pending records, or the target lies in "PENDENCIAS".
bool pending_context(const fs::path& base, const fs::path& target, std::string_view folder_text);
// "%d-%m-%Y" of the "folder" text when it reads as a date, else of the first
// selected entry that gives one, else of today.
std::string date_label(std::string_view folder_text, const fs::path& target, const std::vector<std::string>& names);
// "\" as "/", no leading "/", no "../" nor "..", "" as "arquivo".
std::string clean_entry_name(std::string_view name);

struct Outcome {
    int status = 200;  // 200, or the status of `error`
    std::string error;
    fs::path file;  // the written result
};

// The PDFs the names give: a PDF file, or the direct PDF children of a folder.
std::vector<fs::path> collect_pdfs(const fs::path& target, const std::vector<std::string>& names);
// "selecao_compartilhada_<HHMMSS>.pdf" in the target.
Outcome merge_selection(const fs::path& target, const std::vector<std::string>& names);
// "documentos curral (<label>).zip" in the target. 400 kTooLarge past
// kMaxZipEntries entries or kMaxZipBytes read. On the hosted server the store's
// files at the top of the base are left out, as the downloads refuse them.
Outcome zip_selection(const fs::path& base, const fs::path& target, std::string_view folder_text,
                      const std::vector<std::string>& names, bool hosted = false);
// "<folder>_completo.pdf" beside the day folder, of its PDFs in name order.
Outcome merge_day_folder(const fs::path& target, const std::string& folder_name);

}  // namespace server::reports::merge_zip
