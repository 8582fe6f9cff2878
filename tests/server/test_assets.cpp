// The installable-app files over real HTTP: manifests, service workers, the
// logo and the two test routes, served from the static folder at fixed
// addresses with fixed content types.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "core/config/config.hpp"
#include "live_server.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using test_server::LiveServer;
using test_support::http_get;

namespace {

// Eight bytes, the fixed start of a PNG file, which is why the checks below compare the first
// eight bytes of a body.
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

// The two file names have no leading "/", because they serve both as an address, with the slash
// added, and as a name inside the static folder. start_url is a complete path.
struct App {
    std::string manifest, service_worker, start_url;
};
// The tests of manifests and workers loop over this table, so a new app is covered by adding its
// row here.
const App kApps[] = {
    {"manifest.json", "sw.js", "/"},
    {"manifest_input.json", "sw_balanca_entrada.js", "/balanca/entrada/"},
    {"manifest_conferencia.json", "sw_balanca_conferencia.js", "/balanca/conferencia/"},
    {"manifest_visualizador.json", "sw_visualizador.js", "/balanca/visualizador/"},
    {"manifest_escritorio.json", "sw_escritorio.js", "/escritorio/"},
    {"manifest_resumo.json", "sw_resumo.js", "/resumo/"},
    {"manifest_rastreabilidade.json", "sw_rastreabilidade.js", "/app-rastreabilidade/"},
};

// Points into the source tree and not at whatever folder the server was given, so the comparisons
// show that the server delivers the files kept there, byte for byte.
fs::path shipped_static() { return fs::path(TAVERNIL_SOURCE_DIR) / "resources" / "server" / "static"; }

// The shell's exit status is 0 when node was found and ran. Its output is thrown away to keep it
// out of the test log.
bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

class Assets : public ::testing::Test {
protected:
    test_support::TestEnv env;
};

}  // namespace

TEST_F(Assets, ManifestsDescribeInstallableAppsWhoseIconsAreServed) {
    // Everything is repeated against a desktop and a hosted server, each newly started, with its
    // own set of ids.
    for (bool hosted : {false, true}) {
        LiveServer srv(server::build_app(test_server::options(hosted)));
        ASSERT_TRUE(srv.ready());
        std::set<std::string> ids;
        for (const auto& app : kApps) {
            SCOPED_TRACE(app.manifest);
            auto r = http_get(srv.url("/" + app.manifest));
            ASSERT_EQ(r.status, 200) << "public without a session, also on the hosted server";
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.body, test_support::read_file(shipped_static() / app.manifest));
            const Json m = Json::parse(r.body);
            for (const char* key : {"name", "short_name", "start_url", "scope", "display", "theme_color",
                                    "background_color"})
                ASSERT_TRUE(m.contains(key) && m[key].is_string() && !m[key].get<std::string>().empty()) << key;
            EXPECT_EQ(m["start_url"], app.start_url);
            // A browser ignores a start address outside the app's scope, so the scope has to be a
            // prefix of it.
            EXPECT_TRUE(app.start_url.starts_with(m["scope"].get<std::string>()));
            EXPECT_EQ(m["display"], "standalone");
            EXPECT_LE(m["short_name"].get<std::string>().size(), 13u) << "fits under a launcher icon";
            EXPECT_TRUE(std::regex_match(m["theme_color"].get<std::string>(), std::regex("#[0-9A-Fa-f]{6}")));
            // A manifest without an "id" is identified by its start address, and the same fallback
            // is used here. Two apps with one id would count as a single installed app, so the set
            // must end up as large as the table.
            ids.insert(m.value("id", m["start_url"].get<std::string>()));

            // Installable: a 192 and a 512 icon, each served as a real PNG of its size.
            std::set<std::string> sizes;
            for (const auto& icon : m["icons"]) {
                auto img = http_get(srv.url(icon["src"].get<std::string>()));
                EXPECT_EQ(img.status, 200) << icon["src"];
                EXPECT_EQ(img.header("content-type"), "image/png");
                ASSERT_GE(img.body.size(), 24u);
                EXPECT_EQ(img.body.substr(0, 8), kPngSignature);
                // In a PNG the signature is followed by the length and the name of the first
                // chunk, four bytes each, so the width stands at offset 16 and the height at 20.
                // That is why at least 24 bytes are required above. Numbers are stored high byte
                // first: 0, 0, 2, 0 gives 2 << 8 = 512. The casts keep a byte above 127, such as
                // the 192 of a small icon, from turning negative.
                const auto be32 = [&](size_t at) {
                    return (static_cast<unsigned char>(img.body[at]) << 24) |
                           (static_cast<unsigned char>(img.body[at + 1]) << 16) |
                           (static_cast<unsigned char>(img.body[at + 2]) << 8) |
                           static_cast<unsigned char>(img.body[at + 3]);
                };
                // The size read from the image must equal the manifest's text, for example
                // "192x192", so each icon entry has to name exactly one size.
                EXPECT_EQ(std::to_string(be32(16)) + "x" + std::to_string(be32(20)), icon["sizes"]);
                sizes.insert(icon["sizes"].get<std::string>());
            }
            EXPECT_TRUE(sizes.count("192x192") && sizes.count("512x512"));
        }
        EXPECT_EQ(ids.size(), std::size(kApps)) << "each app installs on its own";
    }
}

TEST_F(Assets, ServiceWorkersAndLogoCarryTheirFixedContentTypes) {
    // The hosted server is used without any cookie, so this also shows that workers and logo are
    // reachable before a login.
    LiveServer srv(server::build_app(test_server::options(true)));
    ASSERT_TRUE(srv.ready());
    for (const auto& app : kApps) {
        auto r = http_get(srv.url("/" + app.service_worker));
        EXPECT_EQ(r.status, 200) << app.service_worker;
        EXPECT_EQ(r.header("content-type"), "application/javascript") << app.service_worker;
        EXPECT_EQ(r.body, test_support::read_file(shipped_static() / app.service_worker)) << app.service_worker;
    }
    auto logo = http_get(srv.url("/logobrosk.png"));
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.header("content-type"), "image/png");
    EXPECT_EQ(logo.body.substr(0, 8), kPngSignature);
    // The same drawing is the printed headers' default logo.
    config::reload();
    // Checked before the contents, so that a wrong path is reported with its name and not as a
    // difference in bytes.
    EXPECT_TRUE(fs::is_regular_file(config::globals().LOGO_PATH)) << config::globals().LOGO_PATH;
    EXPECT_EQ(test_support::read_file(config::globals().LOGO_PATH), logo.body);

    // Near-misses are not asset addresses (and the gate keeps them).
    for (const char* path : {"/manifest_outro.json", "/sw_outro.js", "/swx.js"})
        EXPECT_EQ(http_get(srv.url(path)).status, 302) << path;
}

TEST_F(Assets, AMissingFileIsAServerErrorNotASubstitute) {
    auto o = test_server::options(false);
    // The static folder is swapped for one that holds nothing but sw.js. The other addresses still
    // have their routes but no file behind them, which must show as 500 and not as an unknown
    // address. The good answer for sw.js proves that the swapped folder is the one in use.
    o.static_dir = test_support::make_temp_dir();
    test_support::write_file(o.static_dir / "sw.js", "// só este");
    LiveServer srv(server::build_app(o));
    ASSERT_TRUE(srv.ready());
    EXPECT_EQ(http_get(srv.url("/sw.js")).body, "// só este");
    for (const char* path : {"/manifest.json", "/sw_resumo.js", "/logobrosk.png"})
        EXPECT_EQ(http_get(srv.url(path)).status, 500) << path;
    fs::remove_all(o.static_dir);
}

TEST_F(Assets, TestRoutesAnswerJsonBehindTheGate) {
    auto o = test_server::options(true);
    o.session_lookup = [](const server::Request& r) -> std::optional<auth_middleware::CompanySession> {
        // cookie() gives an optional, and an empty one also differs from "valida", so a request
        // without the cookie ends here as well.
        if (r.cookie("session_token") != "valida") return std::nullopt;
        return auth_middleware::CompanySession{"EMPRESA1", 0, 4e9, false};
    };
    LiveServer srv(server::build_app(o));
    ASSERT_TRUE(srv.ready());
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {{"/teste_imediato", "Rota de teste imediato funcionando!"},
                          {"/teste_ferros", "Rota de teste funcionando"}};
    for (const auto& c : cases) {
        // The online check needs no credential: desktops call it before they have one.
        EXPECT_EQ(http_get(srv.url(c.path)).status, c.path == "/teste_imediato" ? 200 : 302) << c.path;
        // With a session both routes must answer, which shows that the 302 above came from the
        // gate and not from a missing route.
        auto r = http_get(srv.url(c.path), {"Cookie: session_token=valida"});
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(Json::parse(r.body), (Json{{"message", c.message}}));
    }
}

// Each worker runs in a made-up browser (tests/server/sw_harness.mjs): it keeps
// its shell, opens offline, and never keeps an API or "no-store" answer.
TEST_F(Assets, ServiceWorkersKeepTheShellAndNeverTheApi) {
    // Node is needed by this test alone, so a machine without it skips the test and does not fail.
    if (!have_node()) GTEST_SKIP() << "node não encontrado: rode scripts/install-deps.sh";
    const std::string harness = (fs::path(TAVERNIL_SOURCE_DIR) / "tests" / "server" / "sw_harness.mjs").string();
    for (const auto& app : kApps) {
        // The harness gets the worker's file, the app's start address and the address of its
        // manifest. Going through env finds node on the PATH, as the check in have_node does.
        auto r = test_support::run_process(
            "/usr/bin/env", {"node", harness, (shipped_static() / app.service_worker).string(), app.start_url,
                             "/" + app.manifest});
        EXPECT_EQ(r.exit_code, 0) << app.service_worker << "\n" << r.out << r.err;
        // The exit code is not enough: a harness that ended early could still return 0, so its
        // closing "ok" is required too, with nothing else on the output.
        EXPECT_EQ(r.out, "ok\n") << app.service_worker;
    }
}
