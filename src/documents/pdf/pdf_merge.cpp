/*
 * Joins the pages of several PDFs, in input order, into one document held in memory, then writes
 * it to a temporary file and renames that over the output. An input that cannot be read or has no
 * pages is counted as skipped, and the rest still merge. Failures raised as standard exceptions
 * come back as a message in the result.
 */
#include "documents/pdf/pdf_merge.hpp"

#include <unistd.h>

#include <memory>
#include <random>
#include <system_error>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace pdf_merge {

namespace {

// Same folder as the output, so the rename stays within one filesystem. Process id and random
// number keep parallel merges apart: "a.pdf" with 41 and 7 gives ".a.pdf.41_7.tmp".
fs::path temporary_beside(const fs::path& output) {
    std::random_device rd;
    return output.parent_path() /
           ("." + output.filename().string() + "." + std::to_string(::getpid()) + "_" + std::to_string(rd()) + ".tmp");
}

}  // namespace

MergeResult merge_pdfs(const std::vector<fs::path>& inputs, const fs::path& output) {
    MergeResult result;
    // The sources stay open until the write: the copied pages still point into them.
    std::vector<std::unique_ptr<QPDF>> sources;
    try {
        // Declared after the sources, so it is destroyed before them.
        QPDF out;
        out.emptyPDF();
        QPDFPageDocumentHelper out_pages(out);
        for (const auto& input : inputs) {
            try {
                auto src = std::make_unique<QPDF>();
                src->setSuppressWarnings(true);
                src->processFile(input.string().c_str());
                auto pages = QPDFPageDocumentHelper(*src).getAllPages();
                if (pages.empty()) {
                    ++result.skipped;
                    continue;
                }
                // Copy every page first, so a damaged input adds none of its pages.
                std::vector<QPDFObjectHandle> copied;
                for (auto& page : pages) copied.push_back(out.copyForeignObject(page.getObjectHandle()));
                // False appends after the last page, which keeps the input order.
                for (auto& page : copied) out_pages.addPage(QPDFPageObjectHelper(page), false);
                result.pages += static_cast<int>(copied.size());
                ++result.merged;
                sources.push_back(std::move(src));
            } catch (const std::exception&) {
                ++result.skipped;
            }
        }
        // An empty input list ends here too; an existing output stays untouched.
        if (result.merged == 0) {
            result.message = "Nenhum PDF válido para mesclar";
            return result;
        }
        const fs::path tmp = temporary_beside(output);
        try {
            // The writer keeps the name's pointer until it has written: the
            // text must outlive it.
            const std::string tmp_name = tmp.string();
            QPDFWriter writer(out, tmp_name.c_str());
            writer.write();
        } catch (...) {
            std::error_code ec;
            fs::remove(tmp, ec);
            // The outer handler turns this into the result's message.
            throw;
        }
        std::error_code ec;
        fs::rename(tmp, output, ec);
        if (ec) {
            // The message is built first because the removal below overwrites ec.
            result.message = "Falha ao gravar o PDF mesclado: " + ec.message();
            fs::remove(tmp, ec);
            return result;
        }
        result.ok = true;
    } catch (const std::exception& e) {
        result.ok = false;
        result.message = std::string("Falha ao mesclar PDFs: ") + e.what();
    }
    return result;
}

}  // namespace pdf_merge
