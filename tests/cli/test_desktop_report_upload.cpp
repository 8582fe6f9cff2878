// The desktop's report upload against the real hosted server process: the
// report lands in the company's folder under its day and sub-folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/json_utils.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(DesktopReportUpload, LandsUnderItsDayAndSubfolderOnTheHostedServer) {
    test_support::TestEnv env;
    const fs::path root = env.root() / "servidor";
    // Shared by the server's company list and the desktop's pairing below, so that the upload is
    // accepted as company A.
    const std::string token(64, 'a');
    write_file(root / "companies.json",
               Json::array({{{"company_id", "A"}, {"name", "A"}, {"api_token", token}}}).dump());
    const int port = test_support::free_port();
    const fs::path logs = env.root() / "processo";
    fs::create_directories(logs);
    auto child = test_support::start_process(
        TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1", "--port", std::to_string(port)},
        {{"SERVER_MODE", "1"}, {"TAVERNIL_SERVER_DATA_DIR", root.string()}}, logs.string());
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The uploads are sent once, without a retry here, so the server must be answering first.
    ASSERT_TRUE(test_support::wait_for_http(base + "/health"));

    env.set("SERVER_MODE", std::nullopt);
    // The trailing slash is deliberate: the upload has to build a working address from a base that
    // ends in one.
    env.set("SERVER_URL", base + "/");
    config::reload();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "A"}, {"api_token", token}}));
    // Read after the reload, so that the folder belongs to this test's environment.
    const fs::path reports = config::globals().RELATORIOS_SALVOS_DIR;
    // Day first, then sub-folder, and a file name with a space that must arrive unchanged.
    write_file(reports / "2025-03-07" / "GTA" / "lote 12.pdf", "%PDF-1.4 lote");
    // The other layout, with the sub-folder first and the day below it.
    write_file(reports / "PENDENCIAS" / "2025-03-08" / "pendencias.pdf", "%PDF-1.4 pend");

    const OpResult day = db_server_sync::enviar_relatorio_para_servidor(reports / "2025-03-07" / "GTA" / "lote 12.pdf");
    EXPECT_TRUE(day.ok) << day.message;
    const OpResult pending =
        db_server_sync::enviar_relatorio_para_servidor(reports / "PENDENCIAS" / "2025-03-08" / "pendencias.pdf");
    EXPECT_TRUE(pending.ok) << pending.message;
    ::kill(child.pid, SIGTERM);
    // The server is stopped before its folder is read, and its collected output serves as the
    // failure message below.
    const auto result = test_support::wait_process(child, 20);
    config::reload();

    // The part of the path below the reports folder is repeated below the company's folder:
    // 2025-03-07/GTA/lote 12.pdf becomes A/2025-03-07/GTA/lote 12.pdf.
    EXPECT_EQ(read_file(root / "A" / "2025-03-07" / "GTA" / "lote 12.pdf"), "%PDF-1.4 lote") << result.out;
    EXPECT_EQ(read_file(root / "A" / "PENDENCIAS" / "2025-03-08" / "pendencias.pdf"), "%PDF-1.4 pend");
}

}  // namespace
