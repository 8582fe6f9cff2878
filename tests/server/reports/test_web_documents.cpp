// Posts to the document generation routes and checks three results together: the JSON answer, the
// PDFs in a dated folder beneath base, and the names handed to the sender. The fixture swaps that
// sender for a stub that counts file names under a mutex. A test stores its lots first, then
// posts, then reads the written files back through the PDF probe and qpdf. Tests near the end
// shorten the waiting times and hold a permit or a run's turn to force the busy answer. These
// overrides are not tied to the fixture object, so its destructor has to clear them.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDFJob.hh>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/company_context.hpp"
#include "orders_fixture.hpp"
#include "server/services/reports/web_documents.hpp"
#include "server/web/server_config.hpp"
#include "support/pdf_probe.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = server::reports::web_documents;
using orders_test::Lot;
using orders_test::Orders;
using Names = std::vector<std::string>;

// qpdf's own structural check of a written PDF.
bool qpdf_check(const fs::path& pdf) {
    try {
        QPDFJob job;
        // argv keeps a raw pointer into this string, so it must live until the job has run. The
        // array ends in a null pointer, as a program's own argv does.
        const std::string path = pdf.string();
        const char* argv[] = {"qpdf", "--check", path.c_str(), nullptr};
        job.initializeFromArgv(argv);
        job.run();
        return job.getExitCode() == 0;  // no errors and no warnings
    } catch (const std::exception&) {
        // An exception from qpdf counts as a failed check, so the caller sees a plain test failure
        // instead of an aborted test.
        return false;
    }
}

// Adds to Orders the lots these tests share and a record of what was handed to the sender. The
// constructor argument goes on to Orders and selects the hosted mode.
class WebDocuments : public Orders {
protected:
    explicit WebDocuments(bool hosted = false) : Orders(hosted) {
        // The stub captures this and may be called from another thread than the test's, hence the
        // lock. It counts by bare file name, so equal names in two folders would share one count.
        wd::set_sender_for_tests([this](const std::vector<fs::path>& paths, double delay, const config::CompanyArg&) {
            std::lock_guard lock(sent_mutex_);
            for (const auto& p : paths) ++sent_[p.filename().string()];
            EXPECT_DOUBLE_EQ(delay, 0.8);
        });
    }
    ~WebDocuments() override {
        // Clearing the sender comes first in the destructor body, which runs before sent_ and
        // sent_mutex_ are destroyed; a stub left in place would point at a dead fixture.
        wd::set_sender_for_tests({});
        wd::set_run_wait_for_tests(0);
        server::server_config::set_pdf_permit_wait_for_tests(0);
    }

    // Cattle lots of 07/03/2025 in two cities and a corral each.
    void cattle() {
        // The ferro values tie brands to lots: "1" puts the first lot in Serrinha and "2" puts the
        // second in Ipirá.
        register_brands(
            Json::parse(R"([{"cidade": "Serrinha", "ferros": ["1"]}, {"cidade": "Ipirá", "ferros": ["2"]}])"));
        records("Bovino", {{.ferro = "1", .curral = "3"}, {.ferro = "2", .curral = "4"}});
    }
    void pigs(const std::string& data = "07/03/2025") {
        records("Suíno", {{.ferro = "77", .curral = "9", .marca = "VERDE", .especie = "Suíno", .data = data}});
    }

    test_support::HttpResult generate(const std::string& type, const std::string& json) {
        return post("/api/generate/" + type, json);
    }
    // An answer without a "files" key gives an empty list, so failure answers can be passed in
    // too.
    static Names names(const Json& answer) {
        Names out;
        for (const auto& f : answer.value("files", Json::array())) out.push_back(f["filename"]);
        return out;
    }
    fs::path day(const std::string& name) { return base / name; }
    // Returns a copy taken under the lock, so a test can walk it while the stub may still be
    // counting.
    std::map<std::string, int> sent() {
        std::lock_guard lock(sent_mutex_);
        return sent_;
    }

private:
    std::mutex sent_mutex_;
    std::map<std::string, int> sent_;
};

TEST_F(WebDocuments, CattleDescidaDrawsTheOrderTheCorralsAndTheirMerge) {
    cattle();
    const auto r = generate("descida", R"({"species": "Bovino", "date": "07/03/2025"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json a = body(r);
    EXPECT_EQ(a["success"], true);
    EXPECT_EQ(a["folder"], "2025-03-07");
    // The answer lists the order, then the corrals, then the merge. The pages inside the merge
    // follow the file names instead, which the text comparison further down checks.
    EXPECT_EQ(names(a), (Names{"DESCIDA BOVINO.pdf", "CURRAIS.pdf", "RELATORIO_COMPLETO_2025-03-07.pdf"}));
    const fs::path d = day("2025-03-07");
    // The merge must have as many pages as its two sources together, so a page lost or taken twice
    // shows up here.
    const int pages =
        test_support::pdf_info(d / "DESCIDA BOVINO.pdf").pages + test_support::pdf_info(d / "CURRAIS.pdf").pages;
    const fs::path merged = d / "RELATORIO_COMPLETO_2025-03-07.pdf";
    EXPECT_EQ(test_support::pdf_info(merged).pages, pages);
    // Code-point order: the corrals sheet comes before the order.
    EXPECT_EQ(test_support::pdf_text(merged, 1), test_support::pdf_text(d / "CURRAIS.pdf", 1));
    EXPECT_TRUE(qpdf_check(merged));
    // Comparing the whole map also proves that no other file was sent.
    EXPECT_EQ(sent(), (std::map<std::string, int>{
                          {"CURRAIS.pdf", 1}, {"DESCIDA BOVINO.pdf", 1}, {"RELATORIO_COMPLETO_2025-03-07.pdf", 1}}));
}

TEST_F(WebDocuments, AllDrawsCattleOnlyAndNeverMergesAnEarlierMerge) {
    cattle();
    pigs();
    // The request names pigs although both species have records; the cattle documents must come
    // out all the same.
    const auto first = body(generate("all", R"({"species": "Suíno"})"));
    ASSERT_EQ(first["success"], true) << first.dump();
    EXPECT_EQ(first["folder"], "2025-03-07") << "no date: the first record's";
    const Names got = names(first);
    // Four is the least possible: one Rastr_ file and the three fixed names. The assertion also
    // keeps got.end() - 3 inside the list.
    ASSERT_GE(got.size(), 4u) << first.dump();
    EXPECT_TRUE(got.front().starts_with("Rastr_")) << got.front();
    EXPECT_NE(got.front().find("BOVINO"), std::string::npos) << "the cattle documents only";
    EXPECT_EQ(Names(got.end() - 3, got.end()),
              (Names{"DESCIDA BOVINO.pdf", "CURRAIS.pdf", "RELATORIO_COMPLETO_2025-03-07.pdf"}));
    const fs::path merged = day("2025-03-07") / "RELATORIO_COMPLETO_2025-03-07.pdf";
    // Read before the second run, which writes the same path again. If that run took the old merge
    // as a source, the page count would grow.
    const int pages = test_support::pdf_info(merged).pages;
    for (const auto& n : got) EXPECT_EQ(n.find("Subida"), std::string::npos) << n;

    const auto second = body(generate("all", R"({"date": "ALL"})"));
    EXPECT_EQ(names(second), got);
    EXPECT_EQ(test_support::pdf_info(merged).pages, pages) << "the earlier merged file is not merged again";
    EXPECT_TRUE(qpdf_check(merged));
    for (const auto& [name, times] : sent()) EXPECT_EQ(times, 2) << name << ": once per run";
}

TEST_F(WebDocuments, PigDescidaDrawsTheOrderAlone) {
    pigs();
    // The date is in ISO form here and day first in the cattle test; both lead to the folder
    // 2025-03-07.
    const Json a = body(generate("descida", R"({"species": "Suíno", "date": "2025-03-07"})"));
    ASSERT_EQ(a["success"], true) << a.dump();
    // A single document gets no merged copy, so the list has one name.
    ASSERT_EQ(names(a).size(), 1u) << a.dump();
    EXPECT_EQ(names(a)[0].find("CURRAIS"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(day("2025-03-07") / names(a)[0]));
}

TEST_F(WebDocuments, AnswersWithoutDocuments) {
    cattle();
    // Each case is answered with status 200; the failure is told by "success" and "message" alone.
    // The body of the last case is not even JSON.
    struct Case {
        const char* name;
        std::string type, body;
        Json answer;
    } cases[] = {
        {"traceability of a species without records",
         "rastreabilidade",
         R"({"species": "Caprino"})",
         {{"success", false}, {"message", "Nenhum registro encontrado para a espécie/data informada."}}},
        {"a type outside the list", "foo", "{}", {{"success", false}, {"message", "Nenhum arquivo gerado"}}},
        {"no summary-image generator",
         "resumo_imagem",
         "{}",
         {{"success", false}, {"message", "Nenhum arquivo gerado"}}},
        {"pig lift without items or pig records",
         "subida",
         "not json",
         {{"success", false}, {"message", "Nenhum arquivo gerado"}}},
    };
    for (const auto& c : cases) {
        const auto r = generate(c.type, c.body);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(body(r), c.answer) << c.name;
    }
    // A step that only reported an error: success with no files and its message.
    records("Bovino", {{.ferro = "1", .gta = ""}});
    const auto r = generate("ficha", "{}");
    // The whole object is compared, so "files" has to be present as an empty list, and the folder
    // is still worked out although nothing was drawn.
    EXPECT_EQ(body(r), Json::parse(R"({"success": true, "files": [], "message": "Não há registros com GTA para gerar.",
                                       "folder": "2025-03-07"})"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(WebDocuments, AnUnreadableDateFilesUnderToday) {
    cattle();
    // The lots are dated 2025-03-07, so the folder checked next shows that an unreadable date does
    // not fall back to the records' day.
    const Json a = body(generate("rastreabilidade", R"({"date": "ontem"})"));
    ASSERT_EQ(a["success"], true) << a.dump();
    EXPECT_EQ(a["folder"], floor_test::kDay) << "the floor's today";
    ASSERT_FALSE(names(a).empty());
    for (const auto& n : names(a)) EXPECT_TRUE(fs::is_regular_file(day(floor_test::kDay) / n)) << n;
}

TEST_F(WebDocuments, CorralSheetsOfTheLotsWithGta) {
    cattle();
    const Json a = body(generate("ficha", R"({"date": "07/03/2025"})"));
    ASSERT_EQ(a["success"], true) << a.dump();
    ASSERT_EQ(names(a).size(), 1u) << a.dump() << ": one sheet, nothing to merge";
    EXPECT_TRUE(names(a)[0].starts_with("FICHAS_GTA_BOVINO_")) << names(a)[0];
    EXPECT_GE(test_support::pdf_info(day("2025-03-07") / names(a)[0]).pages, 1);
    EXPECT_EQ(a["message"], "Relatórios gerados com sucesso");
}

TEST_F(WebDocuments, PigLiftSheets) {
    pigs();
    const Json a = body(generate("subida", "{}"));
    ASSERT_EQ(a["success"], true) << a.dump() << body(get("/api/subida/preview")).dump();
    EXPECT_EQ(a["message"], "PDF de Subida Suínos gerado com sucesso");
    ASSERT_EQ(names(a).size(), 1u);
    // 77 is the ferro stored by pigs(), so finding it shows that the sheet was filled from the
    // records.
    EXPECT_NE(test_support::pdf_text(day("2025-03-07") / names(a)[0]).find("77"), std::string::npos);

    const auto r =
        post("/api/generate/subida_custom",
             R"({"items": [{"curral": "12", "ferro": "4321", "total": "40", "marca": "", "observacao": "x"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json c = body(r);
    EXPECT_EQ(c["success"], true);
    EXPECT_EQ(c["message"], "Relatório gerado com sucesso!");
    EXPECT_EQ(c["folder"], "2025-03-07");
    // The custom route answers with one name under "file", not with a "files" list.
    const std::string file = c["file"];
    EXPECT_TRUE(file.starts_with("Subida_Suinos_") && file.ends_with(".pdf")) << file;
    const std::string text = test_support::pdf_text(day("2025-03-07") / file);
    EXPECT_NE(text.find("4321"), std::string::npos);
    EXPECT_NE(text.find("40"), std::string::npos);
    // A name that was never sent would read as 0 in this copy and fail the check.
    EXPECT_EQ(sent()[file], 1);
}

TEST_F(WebDocuments, TwoRunsOfOneCompanyTakeTurns) {
    cattle();
    auto run = [&] { return body(generate("all", R"({"date": "07/03/2025"})")); };
    // The async policy forces a thread for each run, so the two requests can overlap. Both must
    // succeed with the waiting time left as it was, and the merge must be whole afterwards.
    auto one = std::async(std::launch::async, run);
    auto two = std::async(std::launch::async, run);
    const Json a = one.get(), b = two.get();
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_EQ(b["success"], true) << b.dump();
    EXPECT_EQ(names(a), names(b));
    EXPECT_TRUE(qpdf_check(day("2025-03-07") / "RELATORIO_COMPLETO_2025-03-07.pdf"));
}

TEST_F(WebDocuments, ABusyPermitAnswers503) {
    cattle();
    wd::set_run_wait_for_tests(0.2);
    server::server_config::set_pdf_permit_wait_for_tests(0.2);
    // Held until the test ends, so the request finds no permit and gives up after the short wait
    // set above. The assertion that follows matters: without the permit the request would simply
    // succeed.
    server::server_config::PdfPermit held;
    ASSERT_TRUE(held.held());
    const auto r = generate("descida", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body(r), Json::parse(R"({"success": false,
                                       "message": "Outra geração de documentos está em andamento. Tente novamente."})"));
    // The refusal must come before any drawing, so the order's file may not exist.
    EXPECT_FALSE(fs::exists(day("2025-03-07") / "DESCIDA BOVINO.pdf"));
}

// A run that holds its company's turn (it is handing its files on) makes the
// next one wait, then give up with 503; the first still completes.
TEST_F(WebDocuments, ARunWaitsForTheCompanysTurn) {
    cattle();
    wd::set_run_wait_for_tests(0.3);
    std::promise<void> second_done;
    // The lambda given to the sender hook is copied, which a shared future allows and a plain one
    // does not.
    auto released = second_done.get_future().share();
    // Replaces the counting stub for this test. The first run blocks in here until the promise is
    // set, or for ten seconds at most, so a failure cannot hang the test.
    wd::set_sender_for_tests([released](const std::vector<fs::path>&, double, const config::CompanyArg&) {
        released.wait_for(std::chrono::seconds(10));
    });
    auto first = std::async(std::launch::async, [&] { return generate("descida", R"({"date": "07/03/2025"})"); });
    // Polls for up to 200 x 20 ms = 4 s. The merge is the last file listed, so once it exists the
    // first run is at the sender or close to it and still has its turn.
    for (int i = 0; i < 200 && !fs::exists(day("2025-03-07") / "RELATORIO_COMPLETO_2025-03-07.pdf"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = generate("descida", R"({"date": "07/03/2025"})");
    // Released before the checks; otherwise first.get() would sit out the ten seconds.
    second_done.set_value();
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(body(second)["message"], wd::kBusy);
    const auto r = first.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["success"], true);
}

class WebDocumentsHosted : public WebDocuments {
protected:
    WebDocumentsHosted() : WebDocuments(true) {}
};

TEST_F(WebDocumentsHosted, DocumentsGoToTheCompanyFolder) {
    // Stays in scope for the whole test, so it covers storing the lots as well as the request.
    company_context::CompanyContext scope(std::string("A"));
    cattle();
    const Json a = body(generate("descida", R"({"date": "07/03/2025"})"));
    ASSERT_EQ(a["success"], true) << a.dump();
    EXPECT_TRUE(fs::is_regular_file(config::get_company_data_dir(std::string("A")) / "2025-03-07" / "CURRAIS.pdf"));

    // This request names the company in the query string alone. The test asks for any status but
    // 200.
    const auto unproven = test_support::http_request("POST", server().url("/api/generate/descida?company_id=A"), "{}",
                                                     {"Content-Type: application/json"});
    EXPECT_NE(unproven.status, 200);
}

}  // namespace
