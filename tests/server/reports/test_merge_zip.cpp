/*
 * Checks the routes that merge PDFs into one document and pack a selection of files into a zip.
 * Tests put real PDFs and filler files under the reports base and request a result. They then open
 * the file the server leaves on disk, so page counts and entry names come from the product itself
 * and not from the answer. Refusals are checked by status and message, and the hosted variant
 * checks that a company's store files stay out of an archive.
 */
#include <zip.h>

#include <fstream>
#include <set>

#include "documents/pdf/pdf_canvas.hpp"
#include "reports_fixture.hpp"
#include "support/pdf_probe.hpp"

namespace {

namespace fs = std::filesystem;
using reports_test::Reports;
using Names = std::vector<std::string>;

class MergeZip : public Reports {
protected:
    // The flag is passed on so that HostedMergeZip can use the same helpers on the hosted layout.
    explicit MergeZip(bool hosted = false) : Reports(hosted) {}
    // A real PDF of `pages` pages.
    fs::path pdf(const std::string& relative, int pages, int age = 100) {
        pdf_canvas::Canvas c;
        for (int i = 0; i < pages; ++i) {
            c.begin_page();
            // Numbered text on each page lets a test read from the merged file which source page
            // landed where.
            c.text(20, 20, "pagina " + std::to_string(i + 1), pdf_canvas::Font::Helvetica, 12);
        }
        const fs::path p = base / relative;
        fs::create_directories(p.parent_path());
        c.save(p);
        // The age is set last, because saving gives the file the current time.
        touch(p, age);
        return p;
    }
    // Checks that the answer is a download, then gives the path where the server should have left
    // the same file. It does not check that the file exists; the caller finds that out by opening
    // it.
    fs::path saved(const test_support::HttpResult& r, const fs::path& folder, const std::string& name) {
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_NE(r.header("content-disposition").find("attachment"), std::string::npos);
        return folder / name;
    }
    static Names zip_entries(const fs::path& zip) {
        Names out;
        int err = 0;
        zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
        // An unreadable archive turns into one odd name, so the comparison in the test fails with
        // a visible reason instead of working on a null handle.
        if (!za) return {"<not a zip>"};
        // The names belong to the open archive, so they are copied into strings before zip_close.
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
        zip_close(za);
        return out;
    }
    test_support::HttpResult zip(const std::string& json) { return post("/api/zip-selected", json); }
};

TEST_F(MergeZip, MergeSumsPagesAndSkipsWhatIsNotAPdf) {
    pdf("2025-03-07/DESCIDA BOVINO.pdf", 2);
    pdf("2025-03-07/CURRAIS.pdf", 1);
    // It starts like a PDF but cannot be read as one, so a check of the header alone would let it
    // through.
    put("2025-03-07/quebrado.pdf", "%PDF-1.4 lixo");
    pdf("RESUMO.pdf", 3);
    put("foto.png", "png");

    // A folder in the selection stands for the PDFs in it, and "../x.pdf" is passed over without
    // failing the rest.
    const auto r = post("/api/merge-selected", R"({"files": ["2025-03-07", "RESUMO.pdf", "foto.png", "../x.pdf"]})");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    fs::path merged;
    // The full name of the result is not known to the test, so it is found by its prefix.
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().filename().string().starts_with("selecao_compartilhada_")) merged = e.path();
    ASSERT_FALSE(merged.empty());
    EXPECT_EQ(test_support::pdf_info(merged).pages, 6) << "2 + 1 + 3; the damaged PDF and the .png add nothing";
    EXPECT_EQ(r.body.size(), fs::file_size(merged));

    // A second merge in the same second replaces the first whole, never half of it.
    ASSERT_EQ(post("/api/merge-selected", R"({"files": ["RESUMO.pdf"]})").status, 200);
    int results = 0, leftovers = 0;
    for (const auto& e : fs::directory_iterator(base)) {
        const auto n = e.path().filename().string();
        results += n.starts_with("selecao_compartilhada_");
        leftovers += n.ends_with(".tmp");
    }
    // Whether one or two results remain depends on both merges getting the same name, so just the
    // lower bound is fixed. The count of .tmp files must be zero either way.
    EXPECT_GE(results, 1);
    EXPECT_EQ(leftovers, 0);

    struct Case {
        const char* name;
        std::string body;
        std::string error;
    } refusals[] = {
        {"nothing selected", R"({"files": []})", "Nenhum arquivo selecionado"},
        {"folder outside", R"({"files": ["a.pdf"], "folder": "../x"})", "Pasta inválida"},
        {"no pdf", R"({"files": ["foto.png"]})", "Nenhum PDF encontrado para mesclar"},
    };
    for (const auto& c : refusals) {
        const auto rr = post("/api/merge-selected", c.body);
        EXPECT_EQ(rr.status, 400) << c.name;
        // The extra parentheses keep the macro from splitting the braces at the comma.
        EXPECT_EQ(body(rr), (Json{{"error", c.error}})) << c.name;
    }
}

TEST_F(MergeZip, ZipEntriesByKindFolderAndPendingContext) {
    for (const char* f : {"DESCIDA BOVINO.pdf", "CURRAIS.pdf", "Rastr_10_BOVINO_COM_GTA.pdf"})
        pdf(std::string("2025-03-07/") + f, 1);
    put("2025-03-07/a.jpg", "jpeg");
    const std::string selection =
        R"({"files": ["DESCIDA BOVINO.pdf", "CURRAIS.pdf", "Rastr_10_BOVINO_COM_GTA.pdf", "a.jpg"], "folder": "2025-03-07"})";
    // The label takes the day from the folder name, turned round: 2025-03-07 becomes 07-03-2025.
    const fs::path day_zip = saved(zip(selection), base / "2025-03-07", "documentos curral (07-03-2025).zip");
    // The file name picks the folder inside the archive for the PDFs, while the picture goes to
    // IMAGENS. Entries follow the order of the selection.
    EXPECT_EQ(zip_entries(day_zip), (Names{"DESCIDA/DESCIDA BOVINO.pdf", "CURRAIS/CURRAIS.pdf",
                                           "RASTREABILIDADE/Rastr_10_BOVINO_COM_GTA.pdf", "IMAGENS/a.jpg"}));
    // The same label again replaces the archive: still one, whole.
    saved(zip(selection), base / "2025-03-07", "");
    int zips = 0;
    for (const auto& e : fs::directory_iterator(base / "2025-03-07")) zips += e.path().extension() == ".zip";
    EXPECT_EQ(zips, 1);
    EXPECT_EQ(zip_entries(day_zip).size(), 4u);

    pdf("2025-03-06/DESCIDA BOVINO.pdf", 1);
    const auto two = zip(R"({"files": ["2025-03-06", "2025-03-07"]})");
    ASSERT_EQ(two.status, 200);
    fs::path base_zip;
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().extension() == ".zip") base_zip = e.path();
    const auto entries = zip_entries(base_zip);
    // Both days hold a file of the same name, so the day is kept in the entry path; without it the
    // two would collide.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "DESCIDA/2025-03-06/DESCIDA BOVINO.pdf"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "DESCIDA/2025-03-07/DESCIDA BOVINO.pdf"), entries.end());
    // Position 0 means the name begins with this text; what follows the bracket is left open.
    EXPECT_EQ(base_zip.filename().string().find("documentos curral ("), 0u);

    pdf("PENDENCIAS/2025-03-06/DESCIDA BOVINO.pdf", 1);
    pdf("PENDENCIAS/2025-03-07/DESCIDA BOVINO.pdf", 1);
    const auto pend = zip(R"({"files": ["2025-03-06", "2025-03-07"], "folder": "PENDENCIAS"})");
    ASSERT_EQ(pend.status, 200);
    fs::path pend_zip;
    for (const auto& e : fs::directory_iterator(base / "PENDENCIAS"))
        if (e.path().extension() == ".zip") pend_zip = e.path();
    // Under PENDENCIAS the day is not part of the entry path, so the second file of the same name
    // gets "_2" to keep both.
    EXPECT_EQ(zip_entries(pend_zip),
              (Names{"pendencias/pdfs/DESCIDA BOVINO.pdf", "pendencias/pdfs/DESCIDA BOVINO_2.pdf"}));
}

TEST_F(MergeZip, ZipOfTooManyEntriesIsRefused) {
    fs::create_directories(base / "muitos");
    // The loop includes 5000 and so makes 5001 files. The selection names one folder, hence the
    // limit has to be applied to what the folder holds.
    for (int i = 0; i <= 5000; ++i) std::ofstream(base / "muitos" / (std::to_string(i) + ".txt")) << "x";
    const auto r = zip(R"({"files": ["muitos"]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r), (Json{{"error", "Seleção grande demais"}}));
}

TEST_F(MergeZip, MergeOfADayFolder) {
    pdf("2025-03-07/B.pdf", 2);
    pdf("2025-03-07/A.pdf", 1);
    dir("2025-03-07", 50);
    const auto r = get("/api/merge-pdf/2025-03-07");
    // The result goes to the base and not into the day folder it was made from.
    const fs::path out = saved(r, base, "2025-03-07_completo.pdf");
    EXPECT_EQ(test_support::pdf_info(out).pages, 3);
    // A.pdf has one page, so page 3 is the second page of B.pdf. With B.pdf first, page 3 would
    // read "pagina 1".
    EXPECT_NE(test_support::pdf_text(out, 3).find("pagina 2"), std::string::npos) << "A.pdf first, in name order";

    const auto missing = get("/api/merge-pdf/nada.pdf");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(body(missing).value("detail", ""), "Arquivo não encontrado");
    // A folder that exists but holds no PDF gets its own message, apart from the one for a missing
    // path.
    dir("vazia");
    EXPECT_EQ(body(get("/api/merge-pdf/vazia")).value("detail", ""), "Nenhum PDF encontrado para mesclar");
    EXPECT_EQ(body(get("/api/merge-pdf/x?folder=../y")).value("detail", ""), "Pasta inválida");
}

class HostedMergeZip : public MergeZip {
protected:
    HostedMergeZip() : MergeZip(true) {}
};

TEST_F(HostedMergeZip, StoreFilesStayOutOfTheArchive) {
    put("banco_rastreabilidade.db", "segredo");
    put("CONTROLE_RASTREABILIDADE_BOVINO.csv", "registros");
    put("OCORRENCIAS/745/a.jpg", "foto");
    pdf("DESCIDA BOVINO.pdf", 1);
    // The store files are asked for by name and skipped silently; the request still succeeds
    // because one document is left to pack.
    const auto ok = zip(R"({"files": ["banco_rastreabilidade.db", "CONTROLE_RASTREABILIDADE_BOVINO.csv",
                                      "OCORRENCIAS", "DESCIDA BOVINO.pdf"]})");
    ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    fs::path out;
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().extension() == ".zip") out = e.path();
    EXPECT_EQ(zip_entries(out), (Names{"DESCIDA/DESCIDA BOVINO.pdf"}));
}

}  // namespace
