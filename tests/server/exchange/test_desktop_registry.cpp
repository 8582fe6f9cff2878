/*
 * Drives desktop registration, base lookup, update information and health over real HTTP requests,
 * and compares the answers with what lands in the registry files. Two fixtures run the server as
 * hosted or as a plant's desktop; a test then registers through the route, or plants an entry of a
 * chosen age directly, and reads it back. Name resolver, session lookup and registry clock are
 * replaced through hooks that live outside the fixture, so construction and destruction reset
 * shared state around the test body. Outsiders come through a network namespace, because the
 * desktop admits a loopback caller without a token.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../reports/reports_fixture.hpp"
#include "core/config/company_context.hpp"
#include "core/net/http_client.hpp"
#include "server/net_namespace.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/exchange/desktop_registry.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/server_config.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = server::desktop_relay;
namespace reg = server::exchange::desktop_registry;
namespace cfg = server::server_config;
using reports_test::Reports;

// Seconds since the Unix epoch with a fraction, the unit of an entry's "ts": epoch_now() - 400
// makes an entry 400 s old.
double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The registry files of this test's data root, nothing cached from another test.
class Registry : public Reports {
protected:
    // The configuration is reloaded after the variable is set, and both services are reset before
    // the first request, so that an entry or probe answer of an earlier test cannot decide this
    // one.
    explicit Registry(bool hosted) : Reports(hosted) {
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        cfg::reload();
        dr::reset_for_tests();
        reg::reset_for_tests();
        if (hosted) {
            // After speak_for() the fixture's get() reads A's entry without naming company or
            // token, whereas test_support::http_get sends just what the test hands it.
            token = server::company_access::generate_company_api_token("A");
            speak_for("A", token);
        } else {
            // The paired token of the desktop server: an outside caller that sends this value is
            // admitted.
            token = "tok-planta";
        }
    }
    // Runs also when a failed ASSERT leaves a test early, so a resolver or session hook does not
    // go on answering in the next test.
    ~Registry() override {
        http_client::set_resolver_hook({});
        server::company_access::set_session_lookup({});
        reg::reset_for_tests();
        dr::reset_for_tests();
        company_context::clear_current_company();
    }
    // Posts a registration. An empty token leaves the X-API-Token header out altogether, which is
    // a different request from one with a wrong token.
    test_support::HttpResult register_desktop(const Json& body, const std::string& with_token) {
        std::vector<std::string> h = {"Content-Type: application/json"};
        if (!with_token.empty()) h.push_back("X-API-Token: " + with_token);
        return test_support::http_request("POST", server().url("/api/desktop/register"), body.dump(), h);
    }
    // Reads the file anew on every call, so a test sees what the server has written by now; when
    // nothing can be read the result is null.
    Json stored() const { return json_utils::read_file(cfg::DESKTOP_COMPANIES_FILE()).value_or(Json()); }

    // Company A's generated token on the hosted server, the paired token on the desktop.
    std::string token;
};

// TEST_F builds its fixture without arguments, so the hosted flag is fixed by one subclass for
// each mode.
class HostedRegistry : public Registry {
protected:
    HostedRegistry() : Registry(true) {}
};
class DesktopRegistry : public Registry {
protected:
    DesktopRegistry() : Registry(false) {}
};

// Pins the order of the checks as well as the answers: an empty body without a token gets 400 for
// the company, not 401, while "a" without a token gets 401. The address cases carry the right
// token, so their 400 can only come from the base itself.
TEST_F(HostedRegistry, RegistrationRefusals) {
    struct Case {
        const char* name;
        Json body;
        // Empty means no token header; the "token" in the table below is the fixture's own.
        std::string token;
        long status;
        Json answer;
    } cases[] = {
        {"no company, before any credential", Json::object(), "", 400, {{"error", "company_id é obrigatório"}}},
        {"blank company",
         {{"company_id", "  "}, {"base", "https://a.example.com"}},
         token,
         400,
         {{"error", "company_id é obrigatório"}}},
        {"no token", {{"company_id", "a"}, {"base", "https://a.example.com"}}, "", 401, {{"error", "Não autorizado"}}},
        {"wrong token",
         {{"company_id", "A"}, {"base", "https://a.example.com"}},
         "outro",
         401,
         {{"error", "Não autorizado"}}},
        {"another company's token",
         {{"company_id", "B"}, {"base", "https://a.example.com"}},
         token,
         401,
         {{"error", "Não autorizado"}}},
        {"empty base", {{"company_id", "A"}, {"base", " "}}, token, 400, {{"error", "base invalida"}}},
        {"private address on the hosted server",
         {{"company_id", "A"}, {"base", "http://192.168.0.10:8000"}},
         token,
         400,
         {{"error", "base desktop invalida para este ambiente"}}},
        {"loopback on the hosted server",
         {{"company_id", "A"}, {"base", "http://127.0.0.1:8000"}},
         token,
         400,
         {{"error", "base desktop invalida para este ambiente"}}},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure, which would otherwise point at the same line for all
        // of them.
        SCOPED_TRACE(c.name);
        const auto r = register_desktop(c.body, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(Reports::body(r), c.answer);
    }
    // Valid JSON that is no object is answered with 500; the wording of its "error" is left open.
    const auto not_object = test_support::http_request("POST", server().url("/api/desktop/register"), "[1]",
                                                       {"Content-Type: application/json"});
    EXPECT_EQ(not_object.status, 500);
    EXPECT_TRUE(Reports::body(not_object).contains("error"));
    // After nine refused requests nothing may be registered; a file that was not created and one
    // holding an empty object both count as that.
    EXPECT_TRUE(stored().is_null() || stored().empty()) << stored().dump();
}

// A company session registers its own company's desktop without a token, and
// no other company's.
TEST_F(HostedRegistry, SessionRegistersItsOwnCompanyOnly) {
    // Stands in for the session store: the one known cookie belongs to company "a", in lower case,
    // and still has to match a registration for "A" below.
    server::company_access::set_session_lookup(
        [](const server::Request& r) -> std::optional<auth_middleware::CompanySession> {
            if (r.cookie("session_token") != "sessao-a") return std::nullopt;
            return auth_middleware::CompanySession{.company_id = "a"};
        });
    // Sends the cookie and no token, so the session is the only credential the server can judge.
    auto with_session = [&](const std::string& company) {
        return test_support::http_request("POST", server().url("/api/desktop/register"),
                                          Json{{"company_id", company}, {"base", "https://a.example.com"}}.dump(),
                                          {"Content-Type: application/json", "Cookie: session_token=sessao-a"});
    };
    // B gets a record first, so its 401 cannot be put down to an unknown company.
    server::company_access::save_company_record({{"company_id", "B"}, {"name", "B"}});
    const auto other = with_session("B");
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(Reports::body(other), (Json{{"error", "Não autorizado"}}));
    EXPECT_EQ(with_session("A").status, 200);
    server::company_access::set_session_lookup({});
}

TEST_F(HostedRegistry, RevokedDesktopTokenIsToldApart) {
    const std::string old = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
    // The company record keeps a digest of the revoked token, while the request below presents the
    // token in plain.
    server::company_access::save_company_record(
        {{"company_id", "A"}, {"desktop_revoked_sha256", Json::array({server::tenant_secrets::session_digest(old)})}});
    const auto r = register_desktop({{"company_id", "A"}, {"base", "https://a.example.com"}}, old);
    EXPECT_EQ(r.status, 401);
    // A revoked token is answered under "detail" with its own constant, where a merely wrong one
    // gets "error" and "Não autorizado"; a desktop can tell the two apart.
    EXPECT_EQ(Reports::body(r), (Json{{"detail", server::company_access::kRevokedDesktopToken}}));
}

TEST_F(HostedRegistry, OneEntryPerCompanyWhateverTheChannel) {
    server().url("/");  // started before the capture
    testing::internal::CaptureStdout();
    const auto first = register_desktop({{"company_id", "a"},
                                         {"base", " https://app.example.com/ "},
                                         {"lan_base", "http://192.168.0.10:8000/"},
                                         {"channel", "app"},
                                         {"machine_id", "m1"}},
                                        token);
    // Fetching the output ends the capture, so it stands before the ASSERT: a return with the
    // capture still running would break the next test that starts one.
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(logged.find("Desktop base registrada [empresa=A]: https://app.example.com"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(token), std::string::npos) << "the token is never logged";
    EXPECT_EQ(Reports::body(first), (Json{{"ok", true},
                                          {"company_id", "A"},
                                          {"base", "https://app.example.com"},
                                          {"lan_base", "http://192.168.0.10:8000"}}));

    // Another channel of the same company: the entry is replaced whole, with no second one under
    // "consulta".
    const auto second = register_desktop({{"company_id", "A"},
                                          {"base", "https://consulta.example.com"},
                                          {"lan_base", "http://10.0.0.5:8001"},
                                          {"channel", "consulta"}},
                                         token);
    ASSERT_EQ(second.status, 200) << second.body;
    const Json all = stored();
    // The count comes first because operator[] on a const Json must not be given a missing key.
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all["A"]["base"], "https://consulta.example.com");
    EXPECT_EQ(all["A"]["lan_base"], "http://10.0.0.5:8001");
    EXPECT_NEAR(all["A"]["ts"].get<double>(), epoch_now(), 30);

    // A LAN base on a public address is no LAN base.
    const auto public_lan = register_desktop(
        {{"company_id", "A"}, {"base", "https://app.example.com"}, {"lan_base", "http://8.8.8.8:8000"}}, token);
    // The default "?" tells a missing "lan_base" from one that is present but empty. The
    // registration itself still goes through; just the LAN address is dropped.
    EXPECT_EQ(Reports::body(public_lan).value("lan_base", "?"), "");
    EXPECT_EQ(stored()["A"]["lan_base"], "");
}

// A desktop that answers "/health" only after 4 s, under a public-looking name.
struct SleepyDesktop {
    // Counted on the server's thread and read by the test, hence atomic; declared before the
    // server so that it outlives the handler that uses it.
    std::atomic<int> probes{0};
    test_support::LoopbackHttpServer server{[this](const test_support::RawRequest& r) {
        if (r.path() == "/health") {
            ++probes;
            // Longer than the 3 s a probe waits, and equal to the bound the test sets: a lookup
            // that waited for this answer would take at least 4 s and fail there.
            std::this_thread::sleep_for(std::chrono::seconds(4));
        }
        return test_support::RawReply{200, R"({"status": "ok"})"};
    }};
    std::string base() const { return "http://desk.example:" + std::to_string(server.port()); }
};

// Follows one entry over the age limit: at 400 s it is handed out unprobed, at 500 s its base must
// first answer "/health". A base that does not answer is reported as null, though the entry's age
// is still given.
TEST_F(HostedRegistry, OldEntriesCountOnlyWhileTheirBaseAnswers) {
    SleepyDesktop desk;
    // A list is the name's addresses, an empty list a name that leads nowhere, and nullopt leaves
    // other hosts unanswered by the hook.
    http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "desk.example") return std::vector<std::string>{"127.0.0.1"};
        if (host == "nowhere.example") return std::vector<std::string>{};
        return std::nullopt;
    });
    const std::string lan = "http://192.168.0.10:8000";

    // Written past the route, which would stamp the entry with the present time.
    dr::_set_company_desktop_base("A", desk.base(), lan, epoch_now() - 400);
    const Json fresh = Reports::body(get("/api/desktop/base"));
    EXPECT_EQ(fresh["base"], desk.base());
    EXPECT_EQ(fresh["lan_base"], lan);
    EXPECT_EQ(fresh["channel"], "app");
    EXPECT_EQ(fresh["company_id"], "A");
    EXPECT_NEAR(fresh["age_secs"].get<double>(), 400, 30);
    EXPECT_EQ(desk.probes, 0) << "a current entry is not probed";

    dr::_set_company_desktop_base("A", desk.base(), lan, epoch_now() - 500);
    const auto started = std::chrono::steady_clock::now();
    const Json asleep = Reports::body(get("/api/desktop/base"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "the probe gives up at 3 s";
    EXPECT_TRUE(asleep["base"].is_null()) << asleep.dump();
    EXPECT_TRUE(asleep["lan_base"].is_null());
    EXPECT_NEAR(asleep["age_secs"].get<double>(), 500, 30);
    // Asked again right after the failed probe: failures are remembered too, so the count stays at
    // 1 and this read does not wait another 3 s.
    const Json again = Reports::body(get("/api/desktop/base"));
    EXPECT_TRUE(again["base"].is_null());
    EXPECT_EQ(desk.probes, 1) << "the answer is reused for 20 s";

    // A name without any address counts like a desktop that does not answer.
    dr::_set_company_desktop_base("A", "http://nowhere.example:8000", "", epoch_now() - 500);
    EXPECT_TRUE(Reports::body(get("/api/desktop/base"))["base"].is_null());
}

// The counterpart with a desktop that does answer: a good probe holds for kProbeCacheSecs, and
// after that the base has to prove itself again.
TEST_F(HostedRegistry, AnOldEntryThatAnswersStaysUntilItsProbeIsOld) {
    std::atomic<int> probes{0};
    std::atomic<int> status{200};
    // The handler refers to both counters above, so they are declared first and destroyed after
    // the server.
    test_support::LoopbackHttpServer desk([&](const test_support::RawRequest& r) {
        if (r.path() == "/health") ++probes;
        return test_support::RawReply{status.load(), "{}"};
    });
    http_client::set_resolver_hook([](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "desk.example") return std::vector<std::string>{"127.0.0.1"};
        return std::nullopt;
    });
    const std::string base = "http://desk.example:" + std::to_string(desk.port());
    const double start = epoch_now();
    dr::_set_company_desktop_base("A", base, "http://192.168.0.10:8000", start - 500);
    // The frozen clock keeps the entry exactly 500 s old and lets no time pass between the next
    // two reads, however slow the machine is.
    reg::set_clock_for_tests([&] { return start; });
    EXPECT_EQ(Reports::body(get("/api/desktop/base"))["base"], base);
    // From here a new probe would fail; the next read still gets the base because the remembered
    // answer is used, as the probe count of 1 shows.
    status = 503;
    EXPECT_EQ(Reports::body(get("/api/desktop/base"))["base"], base) << "the answer of 20 s ago still holds";
    EXPECT_EQ(probes, 1);
    // One second past the cache time. The second probe reaches the server but gets 503, so a reply
    // alone is not enough to keep the base.
    reg::set_clock_for_tests([&] { return start + reg::kProbeCacheSecs + 1; });
    const Json later = Reports::body(get("/api/desktop/base"));
    EXPECT_TRUE(later["base"].is_null());
    EXPECT_TRUE(later["lan_base"].is_null());
    EXPECT_EQ(probes, 2);
}

TEST_F(HostedRegistry, BaseNeedsTheCompanysCredential) {
    // Sent without the fixture's get(), which would speak for A. Lookups refuse with 403 and
    // "detail", where registrations refuse with 401 and "error".
    const auto none = test_support::http_get(server().url("/api/desktop/base"));
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(Reports::body(none), (Json{{"detail", "company_id obrigatório"}}));
    const auto wrong = test_support::http_get(server().url("/api/desktop/base?company_id=A"), {"X-API-Token: outro"});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(Reports::body(wrong), (Json{{"detail", "Token de API inválido para esta empresa"}}));
    // Nothing registered: the age counts from the epoch.
    const Json empty = Reports::body(get("/api/desktop/base"));
    EXPECT_TRUE(empty["base"].is_null());
    EXPECT_GT(empty["age_secs"].get<double>(), 1.7e9);
}

TEST_F(DesktopRegistry, LocalCallersRegisterOutsidersNeedThePairedToken) {
    const Json body = {{"company_id", "PLANTA"}, {"base", "http://192.168.0.10:8000"}};
    // A caller on the loopback address registers without any token.
    const auto local = register_desktop(body, "");
    ASSERT_EQ(local.status, 200) << local.body;
    EXPECT_EQ(Reports::body(local)["base"], "http://192.168.0.10:8000") << "the desktop takes a LAN address";

    // Skipping here still leaves the local half above checked on machines without root.
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    test_server::NetNamespace ns("198.51.100.9", "198.51.100.10");
    if (!ns.available()) GTEST_SKIP() << "no network namespace here";
    // A second server on all interfaces, so that the namespace can reach it; it works on the same
    // registry files that stored() reads.
    test_server::LiveServer open(server::build_app(test_server::options(false)), "0.0.0.0");
    ASSERT_TRUE(open.ready());
    // Written out by hand because the connection is opened inside the namespace. "extra" is either
    // empty or whole header lines, each with its own CRLF; otherwise it would run into
    // Content-Type.
    auto from_outside = [&](const std::string& extra) {
        const std::string text = Json{{"company_id", "PLANTA"}, {"base", "http://10.1.1.1:8000"}}.dump();
        return test_server::exchange_on(ns.connect_from(open.port()),
                                        "POST /api/desktop/register HTTP/1.1\r\nHost: x\r\n" + extra +
                                            "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    };
    const std::string untokened = from_outside("");
    EXPECT_EQ(test_server::raw_status(untokened), 401);
    EXPECT_NE(untokened.find("Não autorizado"), std::string::npos);
    // The refused request has not touched the address registered locally.
    EXPECT_EQ(stored()["PLANTA"]["base"], "http://192.168.0.10:8000");
    EXPECT_EQ(test_server::raw_status(from_outside("X-API-Token: tok-planta\r\n")), 200);
    EXPECT_EQ(stored()["PLANTA"]["base"], "http://10.1.1.1:8000");

    // The channel registry's addresses are the plant's own: not for outsiders either.
    auto base_from_outside = [&](const std::string& extra) {
        return test_server::raw_status(test_server::exchange_on(
            ns.connect_from(open.port()),
            "GET /api/desktop/base HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n"));
    };
    EXPECT_EQ(base_from_outside(""), 403);
    EXPECT_EQ(base_from_outside("X-API-Token: tok-planta\r\n"), 200);
}

TEST_F(DesktopRegistry, BaseWithoutACompanyReadsTheChannelRegistry) {
    // No company and no registry file: the answer is still 200, for channel "app", with null
    // addresses and an object of channels.
    const auto nothing = test_support::http_get(server().url("/api/desktop/base"));
    ASSERT_EQ(nothing.status, 200) << nothing.body;
    const Json none = Reports::body(nothing);
    EXPECT_EQ(none["channel"], "app");
    EXPECT_TRUE(none["base"].is_null());
    EXPECT_TRUE(none["lan_base"].is_null());
    EXPECT_TRUE(none["channels"].is_object());

    const double ts = epoch_now() - 10;
    // Writes the channel file directly, with untidy values the lookup has to straighten out as it
    // reads: an old channel key, a trailing slash and a public LAN address.
    test_support::write_file(
        cfg::DESKTOP_BASE_FILE(),
        Json{
            {"channels",
             {{"documentos", {{"base", "https://docs.example.com/"}, {"lan_base", "http://10.0.0.5:8002"}, {"ts", ts}}},
              {"app", {{"base", "https://app.example.com"}, {"lan_base", "http://8.8.8.8:8000"}, {"ts", ts}}}}}}
            .dump());
    // "documentos" is answered as "docs", and the entry stored under the longer key is found all
    // the same.
    const Json docs = Reports::body(test_support::http_get(server().url("/api/desktop/base?channel=documentos")));
    EXPECT_EQ(docs["channel"], "docs");
    EXPECT_EQ(docs["base"], "https://docs.example.com");
    EXPECT_EQ(docs["lan_base"], "http://10.0.0.5:8002");
    EXPECT_NEAR(docs["age_secs"].get<double>(), 10, 30);
    const Json files = Reports::body(test_support::http_get(server().url("/api/desktop/base?channel=arquivos")));
    EXPECT_EQ(files["base"], "https://app.example.com") << "a channel without an entry falls back to app";
    EXPECT_TRUE(files["lan_base"].is_null());
}

// Walks through the two sources of update information: the environment gives the defaults, and a
// non-empty field of the release file wins over them.
TEST_F(DesktopRegistry, UpdateInformationOverlaysTheReleaseFile) {
    env.set("DESKTOP_LATEST_VERSION", " 1.2.0 ");
    env.set("DESKTOP_LATEST_NOTES", "N");
    // Taken out so that values set on the machine running the tests do not show up in the answers.
    env.set("DESKTOP_LATEST_URL", std::nullopt);
    env.set("DESKTOP_LATEST_SHA256", std::nullopt);
    const fs::path release = cfg::DADOS_CURRAL_DIR() / "desktop_release.json";
    // Asks the server afresh each time, so the steps below also show that changes to the file and
    // the environment count without a restart.
    auto update = [&] { return Reports::body(test_support::http_get(server().url("/api/desktop/update?t=1&v=1.0"))); };

    EXPECT_EQ(update(), (Json{{"latest_version", "1.2.0"}, {"download_url", ""}, {"notes", "N"}}));
    // The empty "notes" does not hide the environment's "N", while the version goes from 1.2.0 to
    // 1.3.0.
    test_support::write_file(release, R"({"latest_version": "1.3.0", "notes": ""})");
    EXPECT_EQ(update(), (Json{{"latest_version", "1.3.0"}, {"download_url", ""}, {"notes", "N"}}));
    // "sha256" and "installer_name" appear once they have a value; the whole-object comparisons
    // above would have failed on empty ones.
    test_support::write_file(release, R"({"latest_version": "1.3.0", "download_url": "https://x/t.exe",
                                         "sha256": "ab12", "installer_name": "Tavernil-1.3.0.exe"})");
    EXPECT_EQ(update(), (Json{{"latest_version", "1.3.0"},
                              {"download_url", "https://x/t.exe"},
                              {"notes", "N"},
                              {"sha256", "ab12"},
                              {"installer_name", "Tavernil-1.3.0.exe"}}));
    env.set("DESKTOP_LATEST_SHA256", "ff00");
    // An unreadable release file is passed over as a whole: the version falls back to 1.2.0 and
    // the digest now comes from the environment.
    test_support::write_file(release, "não é JSON");
    EXPECT_EQ(update(), (Json{{"latest_version", "1.2.0"}, {"download_url", ""}, {"notes", "N"}, {"sha256", "ff00"}}));
}

TEST_F(DesktopRegistry, HealthAnswersTheBuildTag) {
    const Json h = Reports::body(test_support::http_get(server().url("/health")));
    EXPECT_EQ(h["status"], "ok");
    // The exact tag is left open; it has to be a non-empty string other than this literal.
    EXPECT_NE(h["version"], "2.0.0");
    EXPECT_FALSE(h["version"].get<std::string>().empty());
}

}  // namespace
