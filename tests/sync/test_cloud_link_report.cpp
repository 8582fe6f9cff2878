// The desktop's report upload against a loopback stand-in of the hosted
// server: where a file lies decides its report day and sub-folder, the multipart
// body and headers a paired desktop sends, and the failures it answers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/time_utils.hpp"
#include "support/central_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

TEST(ReportPlace, DayAndSubfolderFromWhereTheFileLies) {
    const fs::path root = "/dados/DADOS DO CURRAL";
    const std::string today = time_utils::format_local("%Y-%m-%d");
    struct Case {
        const char* name;
        fs::path file;
        const char* day;  // "" for today
        const char* subfolder;
    };
    const Case cases[] = {
        {"pending folder", root / "PENDENCIAS" / "2026-03-05" / "x.pdf", "2026-03-05", "PENDENCIAS/2026-03-05"},
        {"pending folder in lower case", root / "pendencias" / "2026-03-05" / "x.pdf", "2026-03-05",
         "pendencias/2026-03-05"},
        {"pending folder deeper", root / "PENDENCIAS" / "2026-03-05" / "a" / "x.pdf", "2026-03-05",
         "PENDENCIAS/2026-03-05/a"},
        {"day folder", root / "2026-03-04" / "x.pdf", "2026-03-04", ""},
        {"inside a day folder", root / "2026-03-04" / "CURRAIS" / "b" / "x.pdf", "2026-03-04", "CURRAIS/b"},
        {"pending without a day", root / "PENDENCIAS" / "x.pdf", "", ""},
        {"outside the reports, a day folder", "/tmp/2025-01-02/x.pdf", "2025-01-02", ""},
        {"outside, no day", "/tmp/x.pdf", "", ""},
        {"directly in the reports folder", root / "x.pdf", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = db_server_sync::_report_place(c.file, root);
        EXPECT_EQ(place.report_date, *c.day ? c.day : today);
        EXPECT_EQ(place.subfolder, c.subfolder);
    }
}

class ReportUpload : public ::testing::Test {
protected:
    ReportUpload() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", central.url() + "/");
        config::reload();
        secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}});
        reports = config::globals().RELATORIOS_SALVOS_DIR;
        db_server_sync::_reset_server_state();
    }
    ~ReportUpload() override {
        db_server_sync::_reset_server_state();
        config::reload();
    }
    // The uploads received, without the warm-up probes before them.
    std::vector<test_support::CentralRequest> uploads() const {
        std::vector<test_support::CentralRequest> out;
        for (auto& q : central.requests())
            if (q.path == "/upload-report") out.push_back(q);
        return out;
    }
    // Waits until n uploads arrived.
    bool wait_for_uploads(std::size_t n) const {
        for (int i = 0; i < 200; ++i) {
            if (uploads().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    test_support::TestEnv env;
    test_support::CentralFake central;
    fs::path reports;
};

TEST_F(ReportUpload, APairedDesktopSendsTheFileWithItsDayAndToken) {
    const fs::path pdf = reports / "PENDENCIAS" / "2026-03-05" / "PENDENCIAS_CURRAL_BOVINO.pdf";
    write_file(pdf, std::string("%PDF-1.4\0\r\n--x", 15));
    const OpResult r = db_server_sync::enviar_relatorio_para_servidor(pdf);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Relatório PENDENCIAS_CURRAL_BOVINO.pdf enviado com sucesso");
    // A warm-up probe first, then the upload.
    ASSERT_EQ(central.requests().size(), 2u);
    EXPECT_EQ(central.requests()[0].path, "/api/desktop/base");
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto& q = sent[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/upload-report");
    EXPECT_EQ(q.query, "company_id=PLANTA");
    EXPECT_EQ(q.headers.at("x-api-token"), "tok-planta");
    EXPECT_EQ(q.fields.at("report_date"), "2026-03-05");
    EXPECT_EQ(q.fields.at("subfolder"), "PENDENCIAS/2026-03-05");
    EXPECT_EQ(q.file_names.at("file"), "PENDENCIAS_CURRAL_BOVINO.pdf");
    EXPECT_EQ(q.fields.at("file"), std::string("%PDF-1.4\0\r\n--x", 15));
    EXPECT_NE(q.body.find("Content-Type: application/octet-stream"), std::string::npos);

    // A day given by the caller files it under that day, without a sub-folder.
    ASSERT_TRUE(db_server_sync::enviar_relatorio_para_servidor(pdf, "2026-01-02").ok);
    EXPECT_EQ(uploads()[1].fields.at("report_date"), "2026-01-02");
    EXPECT_EQ(uploads()[1].fields.at("subfolder"), "");
    EXPECT_EQ(central.requests().size(), 3u) << "the server stays warm: no second probe";

    // The background form sends the same.
    db_server_sync::enviar_relatorio_para_servidor_async(pdf);
    ASSERT_TRUE(wait_for_uploads(3));
    EXPECT_EQ(uploads()[2].fields.at("subfolder"), "PENDENCIAS/2026-03-05");
}

TEST_F(ReportUpload, FailuresAnswerTheirTexts) {
    EXPECT_EQ(db_server_sync::enviar_relatorio_para_servidor(reports / "nada.pdf").message, "Arquivo não encontrado");

    const fs::path pdf = reports / "2026-03-05" / "x.pdf";
    write_file(pdf, "%PDF");
    central.answer_with(500);
    std::vector<double> sleeps;
    db_server_sync::_set_upload_sleeper([&sleeps](double s) { sleeps.push_back(s); });
    const OpResult r = db_server_sync::enviar_relatorio_para_servidor(pdf, std::nullopt, 5, 2);
    db_server_sync::_set_upload_sleeper(nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"(Erro ao enviar relatório x.pdf: 500 - {"status": "error", "message": "falha"})");
    EXPECT_EQ(uploads().size(), 2u);
    // The wait of every upload: 2 s times the attempt's number after each failed one.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4}));

    // An unpaired desktop sends nothing: the server would refuse it.
    secure_store::save_company_config(Json::object());
    EXPECT_EQ(db_server_sync::enviar_relatorio_para_servidor(pdf).message, "Servidor central não configurado");
    EXPECT_EQ(uploads().size(), 2u);
}

}  // namespace
