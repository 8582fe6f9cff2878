// The day-closing password between a paired desktop and the hosted server:
// the hosted route with its company-token guard, the password sealed in
// "companies.json", and a desktop in this process asking a hosted server that
// runs in a process of its own (the mode is per process).

#include <signal.h>

#include <thread>

#include "core/config/secure_store.hpp"
#include "floor_fixture.hpp"
#include "server/services/company_access.hpp"
#include "server/services/server_misc.hpp"
#include "support/process.hpp"

namespace {

using namespace floor_test;
namespace ca = server::company_access;
namespace misc = server::server_misc;
using Kind = misc::ClosePassword::Kind;

// A reply without a body becomes a null value, since parsing an empty text would throw and hide
// the real mismatch.
Json body_of(const test_support::HttpResult& r) { return r.body.empty() ? Json() : Json::parse(r.body); }

// The companies of both tests: PLANTA with a password, SEMSENHA without one.
void register_companies(const std::string& planta_token, const std::string& other_token) {
    // The blanks around the password are deliberate: the tests expect "1234", so they must be gone
    // by the time it is read.
    ca::save_company_record({{"company_id", "PLANTA"}, {"name", "Planta"}, {"close_report_password", " 1234 "}});
    ca::set_company_api_token("PLANTA", planta_token);
    ca::save_company_record({{"company_id", "SEMSENHA"}, {"name", "Sem senha"}});
    ca::set_company_api_token("SEMSENHA", other_token);
}

class HostedClosePassword : public Floor {
protected:
    HostedClosePassword() : Floor(true) { register_companies("tok-planta", "tok-outra"); }
    // Without a token the header is left out altogether, which is a different case from sending a
    // wrong one.
    test_support::HttpResult ask(const std::string& id, const std::optional<std::string>& token) {
        std::vector<std::string> headers;
        if (token) headers.push_back("X-API-Token: " + *token);
        return test_support::http_get(server().url("/api/company/close-report-password/" + id), headers);
    }
};

TEST_F(HostedClosePassword, TheRouteAnswersACompanyItsOwnPasswordOnly) {
    EXPECT_EQ(body_of(ask("PLANTA", "tok-planta")), (Json{{"close_report_password", "1234"}}));
    // The company id in the path is matched whatever its case.
    EXPECT_EQ(body_of(ask("planta", "tok-planta")), (Json{{"close_report_password", "1234"}}));
    EXPECT_EQ(body_of(ask("SEMSENHA", "tok-outra")), (Json{{"close_report_password", ""}}));
    // Another company's valid token and no token at all get the same 403 and the same text, so the
    // answer does not tell the two apart.
    for (const auto& token : {std::optional<std::string>("tok-outra"), std::optional<std::string>()}) {
        const auto r = ask("PLANTA", token);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(body_of(r), (Json{{"detail", "Token de API inválido para esta empresa"}}));
    }
    // At rest the password is sealed for its field, like the token.
    const std::string file = test_support::read_file(ca::companies_file());
    EXPECT_EQ(file.find("1234"), std::string::npos);
    const Json stored = *ca::get_file_company_record("PLANTA");
    // rfind with position 0 tests for a prefix: the stored value has to begin with "enc:".
    EXPECT_EQ(stored["close_report_password"].get<std::string>().rfind("enc:", 0), 0u);
    // The hosted server's own close reads the record directly.
    const auto own = misc::get_close_report_password(std::string("planta"));
    EXPECT_EQ(own.kind, Kind::Password);
    EXPECT_EQ(own.value, "1234");
    // A company without a password is a kind of its own, so a caller need not read meaning into an
    // empty value.
    EXPECT_EQ(misc::get_close_report_password(std::string("SEMSENHA")).kind, Kind::None);
}

// The hosted server of the test below, in its own process.
TEST(ClosePasswordHostedChild, DISABLED_HostedServer) {
    // Two conditions guard this test. It is disabled by name, and without the variable it skips
    // itself, so a run that includes disabled tests does not sit here for two minutes.
    if (!std::getenv("CLOSE_PASSWORD_CHILD")) GTEST_SKIP();
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    // The mode has just changed in the environment, so the configuration and then the database
    // values are read again before companies are registered and the server starts.
    config::reload();
    database::reload_values();
    register_companies("tok-planta", "tok-outra");
    test_server::LiveServer srv(server::build_app(test_server::options(true)));
    ASSERT_TRUE(srv.ready());
    std::printf("PORTA %d\n", srv.port());
    // Standard output goes to a file here and is buffered, so without the flush the parent would
    // not see the port while this process sleeps.
    std::fflush(stdout);
    // Keeps the server up for the parent, which normally kills it much sooner. The limit also ends
    // the process if the parent dies first.
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

// Polls the child's output for up to 30 seconds, 600 tries of 50 ms, and returns 0 if no port
// came. It waits for the line's end as well, since a half-written "PORTA 43" would otherwise give
// a wrong port.
int port_of(const test_support::Child& child) {
    for (int i = 0; i < 600; ++i) {
        const std::string out = test_support::read_file(child.out_path);
        if (auto at = out.find("PORTA "); at != std::string::npos && out.find('\n', at) != std::string::npos)
            return std::stoi(out.substr(at + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

class PairedDesktopClose : public Floor {};

TEST_F(PairedDesktopClose, TheDesktopAsksItsHostedServerAndClosesWithThePassword) {
    const fs::path logs = test_support::make_temp_dir();
    // Starts this same test program again, limited to the child test above. The variable goes to
    // the child only, so the parent keeps its own mode.
    const auto child = test_support::start_process(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=ClosePasswordHostedChild.*"},
        {{"CLOSE_PASSWORD_CHILD", "1"}}, logs.string());
    // A failed ASSERT returns from the test at once, and this destructor then still ends the
    // child.
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{child.pid};
    const int port = port_of(child);
    ASSERT_NE(port, 0) << test_support::read_file(child.err_path);
    // Can be set only now, since the child's port is known only after it starts.
    env.set("SERVER_URL", "http://127.0.0.1:" + std::to_string(port));

    const auto found = misc::get_close_report_password();
    EXPECT_EQ(found.kind, Kind::Password);
    EXPECT_EQ(found.value, "1234");

    const fs::path entry = *config::get_company_balanca_entrada_path();
    test_support::write_file(entry, "DATA,FERRO\r\n15/12/2026,640\r\n");
    // "12" is the beginning of the right password and must still be refused. The file is then
    // compared whole, as a refused close may not change a byte.
    EXPECT_EQ(body_of(post("/api/balanca/fechar", R"({"password": "12"})"))["message"], "Senha incorreta.");
    EXPECT_EQ(test_support::read_file(entry), "DATA,FERRO\r\n15/12/2026,640\r\n");
    EXPECT_EQ(body_of(post("/api/balanca/fechar", R"({"password": "1234"})")),
              (Json{{"success", true}, {"message", "Dia fechado com sucesso"}}));
    // Closing empties the day's rows but keeps the header line.
    EXPECT_EQ(test_support::read_file(entry), "DATA,FERRO\r\n");

    // Paired with a company that has no password: none.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "SEMSENHA"}, {"api_token", "tok-outra"}}));
    EXPECT_EQ(misc::get_close_report_password().kind, Kind::None);
    ::kill(child.pid, SIGKILL);
    // Waits for the child to end before its output folder is removed.
    test_support::wait_process(child, 5);
    fs::remove_all(logs);
}

}  // namespace
