// The desktop's uploads against a loopback stand-in of the hosted server: the
// record file's form and its refusals, the attempt loop's waits, the raw body
// of the closed brands, and an unpaired desktop that sends nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/central_fake.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class Uploads : public ::testing::Test {
protected:
    Uploads() {
        env.set("SERVER_MODE", std::nullopt);
        env.set("SERVER_URL", central.url() + "/");
        config::reload();
        secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "tok-planta"}});
        db_server_sync::_reset_server_state();
        db_server_sync::_clear_last_server_push_mtime();
        db_server_sync::_set_upload_sleeper([this](double s) {
            std::lock_guard lock(mutex);
            sleeps.push_back(s);
        });
        dir = config::globals().BANCO_HISTORICO_DIR;
    }
    ~Uploads() override {
        db_server_sync::_set_upload_sleeper(nullptr);
        db_server_sync::_reset_server_state();
        config::reload();
    }
    std::vector<test_support::CentralRequest> sent(const std::string& path) const {
        std::vector<test_support::CentralRequest> out;
        for (auto& q : central.requests())
            if (q.path == path) out.push_back(q);
        return out;
    }

    test_support::TestEnv env;
    test_support::CentralFake central;
    fs::path dir;
    std::mutex mutex;
    std::vector<double> sleeps;
};

TEST_F(Uploads, RecordFileGoesOutWithItsSpeciesAndRecordsItsTime) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO\n1,2\n");
    const OpResult r = db_server_sync::enviar_csv_para_servidor(csv, "  ");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "CSV Suino enviado com sucesso para o servidor central");
    // The throw-away update probe comes before the upload.
    ASSERT_EQ(sent("/api/desktop/update").size(), 1u);
    const auto up = sent("/upload-csv");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].query, "company_id=PLANTA&species=Suino");
    EXPECT_EQ(up[0].headers.at("x-api-token"), "tok-planta");
    EXPECT_EQ(up[0].fields.at("species"), "Suino");
    EXPECT_EQ(up[0].fields.at("file"), "DATA,FERRO\n1,2\n");
    EXPECT_EQ(up[0].file_names.at("file"), "CONTROLE_RASTREABILIDADE_SUINO.csv");
    EXPECT_NE(up[0].body.find("Content-Type: text/csv"), std::string::npos);
    EXPECT_TRUE(sleeps.empty());

    const auto records = db_server_sync::_last_server_push_mtime();
    ASSERT_EQ(records.count(csv.string()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(csv.c_str(), &st), 0);
    EXPECT_NEAR(records.at(csv.string()), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 1e-3);

    // A name outside the record files' form is "Geral".
    write_file(dir / "outro.csv", "DATA,FERRO\n");
    ASSERT_TRUE(db_server_sync::enviar_csv_para_servidor(dir / "outro.csv", "").ok);
    EXPECT_EQ(sent("/upload-csv")[1].fields.at("species"), "Geral");
}

TEST_F(Uploads, FailedAttemptsWaitTwoFourSixAndKeepTheLastAnswer) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_BOVINO.csv";
    write_file(csv, "DATA,FERRO\n");
    central.answer_with(500);
    const OpResult r = db_server_sync::enviar_csv_para_servidor(csv, "bovino");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, R"(Erro ao enviar CSV: 500 - {"status": "error", "message": "falha"})");
    EXPECT_EQ(sent("/upload-csv").size(), 3u);
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
    EXPECT_TRUE(db_server_sync::_last_server_push_mtime().empty());

    // The same loop serves the multipart registers.
    sleeps.clear();
    write_file(dir / "ferros_cidade.json", "{}");
    EXPECT_EQ(db_server_sync::enviar_ferros_cidade_para_servidor(dir / "ferros_cidade.json").message,
              R"(Erro ao enviar ferros/cidades: 500 - {"status": "error", "message": "falha"})");
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4, 6}));
}

TEST_F(Uploads, RefusalsSendNothing) {
    const fs::path csv = dir / "CONTROLE_RASTREABILIDADE_SUINO.csv";
    write_file(csv, "DATA,FERRO\n");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path file;
        const char* message;
    } cases[] = {
        {"missing file", [] {}, dir / "nada.csv", "Arquivo CSV não encontrado"},
        {"DNS cooldown", [] { db_server_sync::_activate_server_dns_cooldown(); }, csv,
         "Servidor indisponivel por falha de DNS recente. Aguarde alguns segundos e tente novamente."},
        {"general cooldown", [] { db_server_sync::_activate_server_cooldown(); }, csv,
         "Servidor temporariamente indisponivel. Aguarde alguns segundos."},
        {"unpaired", [] { secure_store::save_company_config(Json::object()); }, csv,
         "Servidor central não configurado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_server_sync::_reset_server_state();
        c.arrange();
        EXPECT_EQ(db_server_sync::enviar_csv_para_servidor(c.file, "Suino").message, c.message);
    }
    // Unpaired, no upload of any kind goes out.
    write_file(dir / "city_order_config.json", "{}");
    EXPECT_EQ(db_server_sync::enviar_city_order_para_servidor(dir / "city_order_config.json").message,
              "Servidor central não configurado");
    EXPECT_EQ(db_server_sync::enviar_ferros_fechados_para_servidor(dir / "city_order_config.json").message,
              "Servidor central não configurado");
    EXPECT_TRUE(central.requests().empty());
}

TEST_F(Uploads, ClosedBrandsAreTheRawBodyAndBlankIsAnEmptyList) {
    const fs::path json = dir / "ferros_fechados_principal.json";
    for (const std::string& content : {std::string("  \n"), std::string(R"([{"ferro": "12"}])")}) {
        write_file(json, content);
        const OpResult r = db_server_sync::enviar_ferros_fechados_para_servidor(json);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "Ferros fechados enviados com sucesso para o servidor");
    }
    const auto up = sent("/upload-ferros-fechados");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].body, "[]");
    EXPECT_EQ(up[1].body, R"([{"ferro": "12"}])");
    EXPECT_EQ(up[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(db_server_sync::enviar_ferros_fechados_para_servidor(dir / "nada.json").message,
              "Arquivo JSON de ferros fechados não encontrado");
}

}  // namespace
