#pragma once
// One PDF made of the pages of several, in order:
//
//     auto r = pdf_merge::merge_pdfs({day / "DESCIDA BOVINO.pdf", day / "CURRAIS.pdf"}, out);
//     if (!r.ok) ...;   // r.message says why (no input could be read, or the write failed)
//
// An input that cannot be read as a PDF is left out (r.skipped counts it).
// The result is written under a temporary name beside `output` and renamed
// over it, so a reader sees the earlier file or the whole new one.

#include <filesystem>
#include <string>
#include <vector>

namespace pdf_merge {

namespace fs = std::filesystem;

struct MergeResult {
    bool ok = false;
    int pages = 0;    // pages written
    int merged = 0;   // inputs whose pages went in
    int skipped = 0;  // inputs left out (damaged, unreadable)
    std::string message;
};

MergeResult merge_pdfs(const std::vector<fs::path>& inputs, const fs::path& output);

}  // namespace pdf_merge
