// The company of a request and the access guards, over real HTTP on loopback:
// the hosted server's refusals, which named company counts, the gate's token
// admission, the rate-limit bucket of unverified tokens, the desktop's outside
// peers, and the one writer of "companies.json".

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "live_server.hpp"
#include "server/services/company_access.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/api_error.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = server::company_access;
using test_support::http_request;

// Seconds since the Unix epoch on the wall clock, with fractions. The sessions below take their
// start and end times in this form, so now_s() - 1 is a session that ended one second ago.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Two 64-bit draws, each padded with zeros to 16 hex digits, make 32 characters; the buffer's 33rd
// byte holds the terminating zero. The generator is static, so it is seeded once and later calls
// go on with its sequence. It has no lock, so call this from one thread.
std::string random_hex() {
    static std::mt19937_64 rng(std::random_device{}());
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// Recomputes the folders once the test's environment is gone.
struct ReloadAfter {
    // Locals and members are destroyed in reverse order, so this object must be declared before
    // the TestEnv: the environment is then restored first, and the reload here reads the restored
    // one. The registry cache is dropped too, or the next test could see records of this test's
    // folder.
    ~ReloadAfter() {
        config::reload();
        ca::forget_registry_cache();
    }
};

// The probe routes: a guarded one, an unguarded one that only tells the
// company, and a non-public one behind the gate.
void add_probes(server::App& app) {
    // Captures nothing, and the handlers below hold it by value, because they run long after
    // add_probes has returned. A request without an accepted company gives JSON null, which tests
    // can tell from any id.
    auto answer = [](server::Request& r) {
        auto c = ca::_get_company_id_from_request(&r);
        return server::Response::json(200, {{"company", c ? Json(*c) : Json(nullptr)}});
    };
    // The guard's result is not used, so a refusal has to leave the handler as an exception. With
    // nullopt the route hands over no company of its own, and the guard has to find the named one
    // in the request.
    auto guarded = [answer](server::Request& r) {
        ca::require_company_access(r, std::nullopt);
        return answer(r);
    };
    app.get("/api/sync/probe", guarded);
    app.post("/api/sync/probe", guarded);
    // Unlike the probe above, this one passes the company named in the query to the guard itself;
    // with no company_id there, a session can still supply it.
    app.get("/api/sync/token-probe", [answer](server::Request& r) {
        ca::require_company_token(r, r.query("company_id"));
        return answer(r);
    });
    // Shares the /api/sync/ prefix with the guarded probes but calls no guard, so it shows what
    // the request's company resolves to without a 403 getting in the way.
    app.get("/api/sync/named", answer);
    // Outside /api/sync/, so the gate decides before the handler runs: a request it does not admit
    // is redirected to /login and never reaches the answer.
    app.get("/api/probe", answer);
}

// Each test gets a hosted-mode registry with companies A, B and X, a token for each, a live
// session of A and an expired one of B. SetUp writes only files; a test that needs HTTP calls
// start() and keeps the returned server for as long as it sends requests.
class Hosted : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before the reload, which reads the environment again. The
        // cache is forgotten next, so that the records below are not merged into a registry
        // remembered from an earlier test.
        env.set("SERVER_MODE", "1");
        config::reload();
        ca::forget_registry_cache();
        for (const char* id : {"A", "B", "X"})
            ca::save_company_record({{"company_id", id}, {"name", std::string("Empresa ") + id}});
        // The plain tokens are kept here because the registry file stores them sealed. The records
        // are saved first, so each token joins a record that already has a name.
        token_a = ca::generate_company_api_token("A");
        token_b = ca::generate_company_api_token("B");
        token_x = ca::generate_company_api_token("X");
        // "sessao-a" ends an hour from now and "velha" ended a second ago, so one lookup must
        // succeed and the other must find the session expired.
        ASSERT_TRUE(server::session_store::save_file_session("sessao-a", {"A", now_s(), now_s() + 3600, false}));
        ASSERT_TRUE(server::session_store::save_file_session("velha", {"B", now_s() - 10, now_s() - 1, false}));
    }
    // The probes are added before the server is built on the app, so they exist when the first
    // request comes. EXPECT is used because a fatal gtest assertion needs a function that returns
    // void.
    std::unique_ptr<test_server::LiveServer> start(server::AppOptions o) {
        auto app = server::build_app(o);
        add_probes(*app);
        auto s = std::make_unique<test_server::LiveServer>(app);
        EXPECT_TRUE(s->ready());
        return s;
    }
    // Declared before env so that it is destroyed after it; swapping the two would reload the
    // settings while the test's environment is still in place.
    ReloadAfter reload_after;
    test_support::TestEnv env;
    std::string token_a, token_b, token_x;
};

// Parsing runs without exceptions: text that is not JSON gives a discarded value, for which
// is_object() is false. The raw body is returned then, so a failed comparison shows what the
// server really sent.
std::string detail(const test_support::HttpResult& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : r.body;
}

// A body that is not a JSON object comes back in angle brackets, so an HTML page or an empty reply
// can equal neither null nor a company id.
Json company_of(const test_support::HttpResult& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("company", Json()) : Json("<" + r.body + ">");
}

TEST_F(Hosted, GuardsRefuseWithTheirFourTextsAndAdmitAProvenCompany) {
    auto s = start(test_server::options(true));
    const std::string cookie_a = "Cookie: session_token=sessao-a";
    struct Case {
        const char* name;
        std::string method, path, body;
        std::vector<std::string> headers;
        int status;
        // Read in two ways by the loop below: for status 403 it is the exact refusal text,
        // otherwise the company id the probe must answer.
        std::string detail_or_company;
    };
    // Ids are compared in upper case: the body's "x" answers "X" and the query's "a" answers "A".
    // A wrong header token is refused even when the query holds the right one, so the query is no
    // second chance. An expired session counts as none, hence the same text as for a request that
    // names no company.
    const Case cases[] = {
        {"session A names B",
         "GET",
         "/api/sync/probe?company_id=B",
         "",
         {cookie_a},
         403,
         "company_id não confere com a sessão"},
        {"header alone", "GET", "/api/sync/probe", "", {"X-Company-Id: A"}, 403, "company_id obrigatório"},
        {"unknown company", "GET", "/api/sync/probe?company_id=ZZZ", "", {}, 403, "Empresa não encontrada"},
        {"A with B's token",
         "GET",
         "/api/sync/probe?company_id=A",
         "",
         {"X-API-Token: " + token_b},
         403,
         "Token de API inválido para esta empresa"},
        {"body company with its token",
         "POST",
         "/api/sync/probe",
         R"({"company_id": "x"})",
         {"Content-Type: application/json", "X-API-Token: " + token_x},
         200,
         "X"},
        {"token in the query", "GET", "/api/sync/probe?company_id=a&token=" + token_a, "", {}, 200, "A"},
        {"header token wins",
         "GET",
         "/api/sync/probe?company_id=A&token=" + token_a,
         "",
         {"X-API-Token: errado"},
         403,
         "Token de API inválido para esta empresa"},
        {"session alone", "GET", "/api/sync/probe", "", {cookie_a}, 200, "A"},
        {"expired session",
         "GET",
         "/api/sync/probe",
         "",
         {"Cookie: session_token=velha"},
         403,
         "company_id obrigatório"},
        {"token guard, session", "GET", "/api/sync/token-probe", "", {cookie_a}, 200, "A"},
        {"token guard, no token",
         "GET",
         "/api/sync/token-probe?company_id=B",
         "",
         {},
         403,
         "Token de API inválido para esta empresa"},
        {"token guard, session names B",
         "GET",
         "/api/sync/token-probe?company_id=B",
         "",
         {cookie_a},
         403,
         "company_id não confere com a sessão"},
    };
    // Only EXPECT is used in the loop, so one failing row does not hide the rows after it; the
    // row's name is added to each message.
    for (const auto& c : cases) {
        auto r = http_request(c.method, s->url(c.path), c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 403) EXPECT_EQ(detail(r), c.detail_or_company) << c.name;
        else EXPECT_EQ(company_of(r), c.detail_or_company) << c.name;
    }
    // The expired session was dropped from the file when it was looked at.
    auto sessions = Json::parse(test_support::read_file(server::session_store::sessions_file()));
    // The sessions file is keyed by a digest of the session token, so the lookup has to digest it
    // as well. Checking that "sessao-a" is still there shows that only the expired entry was
    // removed, not the whole file.
    EXPECT_FALSE(sessions.contains(server::tenant_secrets::session_digest("velha")));
    EXPECT_TRUE(sessions.contains(server::tenant_secrets::session_digest("sessao-a")));
}

TEST_F(Hosted, ANamedCompanyCountsOnlyWithItsTokenAndNeverReplacesTheValidatedOne) {
    auto s = start(test_server::options(true));
    // Naming B in the query or in the header proves nothing and leaves the company null; the same
    // query with B's token makes it count.
    EXPECT_EQ(company_of(http_request("GET", s->url("/api/sync/named?company_id=B"))), Json(nullptr));
    EXPECT_EQ(company_of(http_request("GET", s->url("/api/sync/named"), "", {"X-Company-Id: B"})), Json(nullptr));
    EXPECT_EQ(company_of(http_request("GET", s->url("/api/sync/named?company_id=B"), "", {"X-API-Token: " + token_b})),
              "B");
    // The query's A is proven by its token, while the header names B. The probe must answer the
    // company the guard validated, not look at the header again.
    EXPECT_EQ(company_of(http_request("GET", s->url("/api/sync/probe?company_id=A"), "",
                                      {"X-API-Token: " + token_a, "X-Company-Id: B"})),
              "A");
    // Through the gate: a non-public API path admits a named company with its token.
    auto ok = http_request("GET", s->url("/api/probe?company_id=A"), "", {"X-API-Token: " + token_a});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(company_of(ok), "A");
    // The header can name the company at the gate too, in any letter case, when that company's
    // token comes with it.
    auto header_named = http_request("GET", s->url("/api/probe"), "", {"X-Company-Id: a", "X-API-Token: " + token_a});
    EXPECT_EQ(company_of(header_named), "A");
    // B's token is genuine but belongs to another company. The refusal is a redirect to the login
    // page, not a 403, and the test client must not follow it for the 302 to be seen.
    auto wrong = http_request("GET", s->url("/api/probe?company_id=A"), "", {"X-API-Token: " + token_b});
    EXPECT_EQ(wrong.status, 302);
    EXPECT_EQ(wrong.header("location"), "/login");
}

TEST_F(Hosted, RandomTokensFromOneAddressShareOneBucket) {
    auto o = test_server::options(true);
    // With a capacity of 5 and a refill of 0.01 per second, a new permit takes 100 seconds, so
    // practically none is regained while the loop runs.
    o.settings.rate_limit_capacity = 5;
    o.settings.rate_limit_refill_rate = 0.01;
    auto s = start(o);
    int limited = 0;
    for (int i = 0; i < 8; ++i) {
        auto r = http_request("GET", s->url("/api/sync/named"), "", {"X-API-Token: " + random_hex()});
        if (r.status == 429) ++limited;
    }
    // Of the 8 requests, 5 use up the shared bucket and 3 get 429. With a bucket for each token,
    // every request would be the first of its own and the count would be 0.
    EXPECT_EQ(limited, 3) << "a new token must not open a new bucket";
    // A verified company has its own bucket.
    auto r = http_request("GET", s->url("/api/probe?company_id=A"), "", {"X-API-Token: " + token_a});
    // The shared bucket of this address is empty by now, so a 200 is possible only if the proven
    // company is counted apart from it.
    EXPECT_EQ(r.status, 200);
}

TEST_F(Hosted, TokensAreSealedAtRestAndEmptyStoredTokensMatchNothing) {
    const std::string file = test_support::read_file(ca::companies_file());
    EXPECT_EQ(file.find(token_a), std::string::npos) << "the token is kept sealed";
    // The getter opens the sealed value again and finds the record by an id in lower case; the
    // check after it also allows spaces around the id.
    EXPECT_EQ(ca::get_company_api_token("a"), token_a);
    EXPECT_TRUE(ca::verify_company_api_token(" a ", token_a));
    EXPECT_FALSE(ca::verify_company_api_token("A", token_b));
    // With an empty token stored, a plain string comparison would accept an empty token from the
    // caller. Both the empty one and the former one must fail.
    ca::set_company_api_token("A", "");
    EXPECT_FALSE(ca::verify_company_api_token("A", ""));
    EXPECT_FALSE(ca::verify_company_api_token("A", token_a));
    EXPECT_EQ(ca::get_company_record("B")->value("name", ""), "Empresa B") << "other fields kept";

    // A registry holding one object is rewritten as a one-record list.
    test_support::write_file(ca::companies_file(), R"({"company_id": "C", "name": "Só"})");
    // The existing object becomes the first element and D the second, so the old company is kept
    // when the file changes from one object to a list.
    ca::save_company_record({{"company_id", "D"}});
    auto list = Json::parse(test_support::read_file(ca::companies_file()));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Só");
}

TEST_F(Hosted, AllowedAppsRedirectOtherAppsToTheHub) {
    // The record names only the id and the list; saving merges it into A's stored record. The
    // space after the comma must not matter, since "resumo" is expected to match.
    ca::save_company_record({{"company_id", "A"}, {"allowed_apps", "escritorio, resumo"}});
    server::Request r;
    r.company_id = "A";
    // An empty result means the app may be opened; a refusal comes back as the response to send.
    // The request is built by hand, so no server is needed here.
    EXPECT_FALSE(ca::_check_app_access(r, "resumo"));
    auto refused = ca::_check_app_access(r, "balanca_entrada");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(refused->header("Location"), "/hub/");
    r.company_id = "B";
    EXPECT_FALSE(ca::_check_app_access(r, "balanca_entrada")) << "empty list allows every app";
    // No company_id is set on this request, so the company has to come from the session cookie.
    // The app check has to take the same path, or A's list would not apply to it.
    server::Request by_cookie;
    by_cookie.headers.emplace_back("Cookie", "session_token=sessao-a");
    EXPECT_EQ(ca::_resolve_company_id(by_cookie), "A");
    EXPECT_TRUE(ca::_check_app_access(by_cookie, "rastreabilidade"));
}

// ---- the one writer of "companies.json" ----

// Odd threads append new records, even ones save them: both writers meet.
void save_many(const std::string& prefix, int threads, int per_thread) {
    // Ids are built from prefix, thread and index, such as "P1-0-999", so no two calls share one
    // and each append must report Appended. The lambda refers to this function's arguments, which
    // is sound because all threads are joined before it returns.
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const Json rec = {{"company_id", prefix + "-" + std::to_string(t) + "-" + std::to_string(i)}};
                if (t % 2) EXPECT_EQ(ca::append_company_record(rec), ca::AppendOutcome::Appended);
                else ca::save_company_record(rec);
            }
        });
    for (auto& th : pool) th.join();
}

// Runs in the child processes of the test below.
TEST(CompaniesWriter, ChildSaves) {
    // Both variables are set only by the parent test. In an ordinary run of the whole suite they
    // are missing and the test is skipped.
    const char* prefix = std::getenv("TAVERNIL_SAVE_PREFIX");
    const char* dir = std::getenv("TAVERNIL_SAVE_DIR");
    if (!prefix || !dir) GTEST_SKIP() << "only as a child of ConcurrentSavesOfProcessesAndThreadsAreAllKept";
    ReloadAfter reload_after;
    test_support::TestEnv env;
    // Replaces the child's own temporary folder with the parent's, so that both children write the
    // same registry file. It has to come before the reload, which computes the folders.
    env.set("TAVERNIL_APP_DIR", dir);
    env.set("SERVER_MODE", "1");
    config::reload();
    save_many(prefix, 2, 1000);
}

TEST(CompaniesWriter, ConcurrentSavesOfProcessesAndThreadsAreAllKept) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    config::reload();
    std::vector<test_support::Child> children;
    // The running test binary is started again with a filter for the child test alone. Each child
    // gets its own id prefix and the parent's application folder.
    for (const char* p : {"P1", "P2"})
        children.push_back(test_support::start_process(
            "/proc/self/exe", {"--gtest_filter=CompaniesWriter.ChildSaves"},
            {{"TAVERNIL_SAVE_PREFIX", p}, {"TAVERNIL_SAVE_DIR", env.app_dir().string()}}, env.root().string()));
    // Exit code 0 also means that the child's own append checks passed. A child that skipped would
    // end with 0 as well; the counts below would show it.
    for (auto& c : children) EXPECT_EQ(test_support::wait_process(c, 240).exit_code, 0);
    auto list = Json::parse(test_support::read_file(ca::companies_file()));
    std::set<std::string> ids;
    for (const auto& rec : list) ids.insert(rec.value("company_id", ""));
    // 2 processes with 2 threads and 1000 records each make 4000. The set shows that no id was
    // lost, and the list's size that none was stored twice.
    EXPECT_EQ(ids.size(), 4000u);
    EXPECT_EQ(list.size(), 4000u);
    EXPECT_TRUE(test_support::temporaries_in(ca::companies_file().parent_path()).empty());
}

// A rewrite reuses the text of the records it leaves alone: after every kind
// of change the file must hold exactly what one whole dump of the list holds,
// with every token sealed.
TEST(CompaniesWriter, EveryRewriteStoresWhatAWholeDumpStores) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    // Each record mixes nested objects, accented text, integers and a real number, so a difference
    // in formatting or number type shows in the dump. The plain token always contains "token",
    // which the check for sealing relies on.
    auto rec = [](const std::string& id) {
        return Json{{"company_id", id},
                    {"name", "Frigorífico " + id},
                    {"email", id + "@x.com"},
                    {"api_token", "token-" + id},
                    {"address", {{"city", "Goiânia"}, {"uf", "GO"}}},
                    {"weights", {1, 2.5, -3}}};
    };
    Json expected = Json::array();
    // The indexes build on earlier steps. After the three appends the list is A B C D E H I;
    // removing index 2 drops C, and inserting F gives F A B D E H I. So l[2] is then B and l[3] is
    // D. A step added in between shifts them.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<Json> appended = std::nullopt;  // written by the writer's append
        bool from_file = false;                       // the writer starts from the file, not its own text
    } steps[] = {
        {"first write",
         [&](Json& l) {
             l = Json::array({rec("A"), rec("B"), rec("C"), rec("D")});
         }},
        {"append", [&](Json& l) { l.push_back(rec("E")); }},
        {"appended by the writer", [&](Json& l) { l.push_back(rec("H")); }, rec("H")},
        {"appended to the file as read", [&](Json& l) { l.push_back(rec("I")); }, rec("I"), true},
        {"one field changed", [](Json& l) { l[1]["phone"] = "62 3333"; }},
        {"middle removed", [](Json& l) { l.erase(2); }},
        {"front inserted", [&](Json& l) { l.insert(l.begin(), rec("F")); }},
        {"integer becomes real", [](Json& l) { l[2]["weights"][0] = 1.0; }},
        {"plain token in an old record", [](Json& l) { l[3]["api_token"] = "novo-token"; }},
        {"appended after a change", [&](Json& l) { l.push_back(rec("J")); }, rec("J")},
        {"every record gone", [](Json& l) { l = Json::array(); }},
        {"one again", [&](Json& l) { l.push_back(rec("G")); }, rec("G")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The change runs on the plain expected list and, unless the step is an append, once more
        // on the stored list with its sealed tokens. It must therefore work by position and never
        // depend on a token's text.
        step.change(expected);
        // Without the remembered text, the append has to start from what it reads in the file,
        // which is the other way into the same write.
        if (step.from_file) ca::forget_registry_cache();
        // The same step on the list as stored (tokens sealed).
        if (step.appended) ASSERT_EQ(ca::append_company_record(*step.appended), ca::AppendOutcome::Appended);
        else
            ASSERT_TRUE(ca::update_company_list([&](Json& list) {
                step.change(list);
                return true;
            }));
        const std::string file = test_support::read_file(ca::companies_file());
        const Json stored = Json::parse(file);
        // The file is parsed and dumped again with two spaces of indent and accented letters left
        // as they are. Any reused piece with another indent, a missing comma or a different
        // spelling breaks the equality.
        EXPECT_EQ(file, stored.dump(2, ' ', false)) << "the text of one whole dump";
        ASSERT_EQ(stored.size(), expected.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            Json opened = stored[i];
            const std::string token = opened.value("api_token", "");
            // Both "token-A" and "novo-token" contain this word, so finding it would mean a plain
            // token reached the file, also for a token set inside an old record.
            EXPECT_EQ(token.find("token"), std::string::npos) << "sealed at rest: " << token;
            opened["api_token"] = *server::tenant_secrets::open(token, "api_token");
            EXPECT_EQ(opened, expected[i]);
            // The comparison before this one treats 1 and 1.0 as equal. Only the dumped text tells
            // them apart, which is what the step "integer becomes real" needs.
            EXPECT_EQ(opened.dump(), expected[i].dump()) << "stored with the same types";
        }
        // Looks up the last record by id to check that reads follow the write. After the step that
        // empties the list, "none" is looked up and must not be found.
        EXPECT_EQ(
            ca::get_file_company_record(expected.empty() ? "none" : expected.back()["company_id"].get<std::string>())
                .has_value(),
            !expected.empty());
    }
}

// A change another writer made to the file within one clock tick, keeping
// its size and the bytes a fingerprint samples, is not lost by the next save.
TEST(CompaniesWriter, AChangeTheFingerprintMissesIsKept) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    Json list = Json::array();
    // A hundred records make the file long enough to change a name in its second half, far from E0
    // at the front, the record saved next.
    for (int i = 0; i < 100; ++i) list.push_back({{"company_id", "E" + std::to_string(i)}, {"name", "Antiga"}});
    ASSERT_TRUE(ca::save_company_list(list));
    const fs::path file = ca::companies_file();
    // The time is taken before the edit and put back after it. "Antiga" and "Outra!" both have 6
    // bytes, so size and time end up as this process left them.
    const auto when = fs::last_write_time(file);
    std::string text = test_support::read_file(file);
    const auto at = text.find("Antiga", text.size() / 2);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "Outra!");
    test_support::write_file(file, text);
    fs::last_write_time(file, when);
    // This process still remembers the list with "Antiga" in every record. If the save started
    // from that memory it would write the old name back, and the count below would be 0 instead of
    // 1.
    ca::save_company_record({{"company_id", "E0"}, {"name", "Nova"}});
    Json stored = Json::parse(test_support::read_file(file));
    int other = 0;
    for (const auto& r : stored) other += r.value("name", "") == "Outra!";
    EXPECT_EQ(other, 1);
    EXPECT_EQ(stored[0]["name"], "Nova");

    // The same for an append, which starts from the text this process wrote.
    text = test_support::read_file(file);
    const auto again = text.find("Outra!");
    ASSERT_NE(again, std::string::npos);
    // Again 6 bytes for 6, with the time restored below, so the file differs from this process's
    // last write by one character only.
    text.replace(again, 6, "Outra?");
    const auto before = fs::last_write_time(file);
    test_support::write_file(file, text);
    fs::last_write_time(file, before);
    ASSERT_EQ(ca::append_company_record({{"company_id", "E100"}}), ca::AppendOutcome::Appended);
    stored = Json::parse(test_support::read_file(file));
    ASSERT_EQ(stored.size(), 101u);
    other = 0;
    for (const auto& r : stored) other += r.value("name", "") == "Outra?";
    EXPECT_EQ(other, 1);
    EXPECT_EQ(stored[100]["company_id"], "E100");
}

// A creation begins the registry's write while its password is derived: the
// append ends it only on the registry it was begun on; after any other change
// the whole file is written, the change kept. No temporary stays.
TEST(CompaniesWriter, AnAppendBegunAheadEndsOnlyOnTheRegistryItWasBegunOn) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    auto rec = [](const std::string& id) { return Json{{"company_id", id}, {"api_token", "token-" + id}}; };
    ASSERT_TRUE(ca::save_company_list(Json::array({rec("A"), rec("B"), rec("C")})));
    const fs::path file = ca::companies_file();
    const fs::path folder = file.parent_path();
    // Checks the file's whole text each time it is read, so an append ended on the begun write and
    // one that wrote everything are held to the same format.
    auto stored = [&] {
        const std::string text = test_support::read_file(file);
        const Json list = Json::parse(text);
        EXPECT_EQ(text, list.dump(2, ' ', false)) << "the text of one whole dump";
        return list;
    };
    const struct {
        const char* name;
        // Runs after begin_append and before the append, where another change to the registry can
        // slip in.
        std::function<void()> meanwhile;  // between the start and the append
    } cases[] = {
        {"nothing else", [] {}},
        {"this process saved a record",
         [] {
             ca::save_company_record({{"company_id", "B"}, {"phone", "62"}});
         }},
        {"another writer changed the file",
         [&] {
             std::string text = test_support::read_file(file);
             // Three characters replace three, so the file keeps its size and stays valid JSON;
             // only the first company's id changes, from A to Z.
             text.replace(text.find("\"A\""), 3, "\"Z\"");
             test_support::write_file(file, text);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "N" + std::to_string(n++);
        // Works here because this process wrote the registry last and knows its text. The begun
        // write shows as one temporary file in the registry's folder.
        auto ahead = ca::begin_append();
        ASSERT_TRUE(ahead);
        EXPECT_EQ(test_support::temporaries_in(folder).size(), 1u);
        c.meanwhile();
        // Read after the interfering change, so the comparison below demands that this change
        // survives the append. Reading it earlier would expect the old content.
        const Json before = Json::parse(test_support::read_file(file));
        // The empty second argument means that no caller's check is asked. The begun write is
        // passed as a plain pointer and stays owned by the test, which releases it before counting
        // temporaries.
        ASSERT_EQ(ca::append_company_record(rec(id), {}, ahead.get()), ca::AppendOutcome::Appended);
        ahead.reset();
        const Json after = stored();
        ASSERT_EQ(after.size(), before.size() + 1);
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
        EXPECT_EQ(after.back()["company_id"], id);
        EXPECT_EQ(after.back()["api_token"].get<std::string>().find("token"), std::string::npos) << "sealed";
        EXPECT_TRUE(test_support::temporaries_in(folder).empty());
    }
    // The cases build on one another: A was renamed to Z by the third, and B got its phone from
    // the second, so both changes must still be there after all the appends.
    EXPECT_EQ(stored()[0]["company_id"], "Z");
    EXPECT_EQ(stored()[1]["phone"], "62");

    // A registry this process only read is written whole.
    ca::forget_registry_cache();
    // With the cache forgotten there is no text of this process's own to build on, so nothing is
    // begun and no temporary is made.
    EXPECT_FALSE(ca::begin_append());
    EXPECT_TRUE(test_support::temporaries_in(folder).empty());
}

// An append finds a taken id or e-mail in any letter case, e-mails of records
// without an id included, and writes nothing then, nor when its caller refuses.
TEST(CompaniesWriter, AnAppendOfATakenIdOrEmailOrARefusedOneWritesNothing) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    env.set("SERVER_MODE", "1");
    config::reload();
    const struct {
        const char* name;
        Json record;
        // What the caller's check answers when it is asked. It matters only for a record that is
        // an object and whose id and e-mail are both free.
        bool admit;
        ca::AppendOutcome outcome;
    } cases[] = {
        {"id in lower case", {{"company_id", "acme"}}, true, ca::AppendOutcome::Taken},
        {"e-mail in another case",
         {{"company_id", "NOVA"}, {"email", " VENDAS@acme.com "}},
         true,
         ca::AppendOutcome::Taken},
        {"e-mail of a record without id",
         {{"company_id", "NOVA"}, {"email", "Solta@X.com"}},
         true,
         ca::AppendOutcome::Taken},
        {"refused by its caller", {{"company_id", "NOVA"}, {"email", "nova@x.com"}}, false, ca::AppendOutcome::Refused},
        {"not an object", Json::array({1}), true, ca::AppendOutcome::Failed},
    };
    // Both rounds start from the same two records. The first makes the append read the file, the
    // second lets it use what this process just wrote, since the check for taken values must agree
    // in both.
    for (const bool from_file : {true, false}) {
        ca::forget_registry_cache();
        // The second record has no id but its e-mail still counts as taken. Saving the whole list
        // also removes the "nova" record that the first round appended.
        ASSERT_TRUE(ca::save_company_list(Json::array(
            {{{"company_id", "ACME"}, {"email", "vendas@ACME.com"}}, {{"name", "Sem id"}, {"email", "solta@x.com"}}})));
        if (from_file) ca::forget_registry_cache();
        const std::string file = test_support::read_file(ca::companies_file());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? " (read from the file)" : " (as written)"));
            int asked = 0;
            EXPECT_EQ(ca::append_company_record(c.record,
                                                [&] {
                                                    ++asked;
                                                    return c.admit;
                                                }),
                      c.outcome);
            // The caller is asked only after the record has passed the other checks: once for the
            // refused case, and not at all for a taken or malformed one.
            EXPECT_EQ(asked, c.outcome == ca::AppendOutcome::Refused ? 1 : 0);
            EXPECT_EQ(test_support::read_file(ca::companies_file()), file);
        }
        ASSERT_EQ(ca::append_company_record({{"company_id", "nova"}, {"email", "nova@x.com"}}),
                  ca::AppendOutcome::Appended);
        // The lookup ignores letter case but the record keeps its id as given, "nova". The next
        // append shows that "NOVA" is then the same id.
        EXPECT_EQ(ca::get_file_company_by_email("NOVA@x.com").value_or(Json())["company_id"], "nova");
        EXPECT_EQ(ca::append_company_record({{"company_id", "NOVA"}}), ca::AppendOutcome::Taken);
    }

    // A file holding one record object becomes a list of two.
    test_support::write_file(ca::companies_file(), R"({"company_id": "SOLO", "email": "solo@x.com"})");
    ca::forget_registry_cache();
    // The id and e-mail of a lone object must be found before anything is appended, just as in a
    // list; only the third attempt, with both free, turns the file into one.
    EXPECT_EQ(ca::append_company_record({{"company_id", "solo"}}), ca::AppendOutcome::Taken);
    EXPECT_EQ(ca::append_company_record({{"company_id", "OUTRA"}, {"email", "SOLO@x.com"}}), ca::AppendOutcome::Taken);
    ASSERT_EQ(ca::append_company_record({{"company_id", "OUTRA"}}), ca::AppendOutcome::Appended);
    const Json stored = Json::parse(test_support::read_file(ca::companies_file()));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["company_id"], "SOLO");
    EXPECT_EQ(stored[1]["company_id"], "OUTRA");
}

// ---- the desktop: outside peers must prove the paired company ----

TEST(DesktopAccess, OutsidePeersNeedThePairedTokenLocalOnesPass) {
    ReloadAfter reload_after;
    test_support::TestEnv env;
    // With no SERVER_MODE the application runs as the desktop, where the paired company replaces
    // the hosted registry as the proof asked of outside peers.
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    ca::forget_registry_cache();
    // The pairing is saved in the secure store, not in the companies registry, so the token is
    // checked against this one company.
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "segredo-pareado"}}));
    auto app = server::build_app(test_server::options(false));
    add_probes(*app);
    test_server::LiveServer s(app);
    ASSERT_TRUE(s.ready());
    // The tunnel client relays outside callers over loopback with forwarding headers.
    const std::string relayed = "X-Forwarded-For: 203.0.113.9";
    // The connection itself comes from loopback; the forwarding header alone must make it count as
    // outside. The last request below, without that header, passes with no token.
    EXPECT_EQ(http_request("GET", s.url("/api/sync/probe"), "", {relayed}).status, 403);
    EXPECT_EQ(http_request("GET", s.url("/api/sync/probe"), "", {relayed, "X-API-Token: outro"}).status, 403);
    auto paired = http_request("GET", s.url("/api/sync/probe"), "", {relayed, "X-API-Token: segredo-pareado"});
    EXPECT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(company_of(paired), "PLANTA");
    EXPECT_EQ(http_request("GET", s.url("/api/sync/probe")).status, 200) << "a local client passes";
}

}  // namespace

namespace {

// A network namespace joined to this one by a veth pair, made and removed by
// the test; a peer inside it is a real outside peer of the desktop's server.
class PeerNamespace {
public:
    // Names and addresses come from the process id, so that runs side by side rarely meet. Process
    // 12345 gives "tvn12345" and a third octet of 12345 % 200 + 20 = 165. The names have at most 8
    // characters, within Linux's limit of 15 for an interface.
    PeerNamespace() {
        const std::string id = std::to_string(::getpid() % 100000);
        name_ = "tvn" + id;
        host_if_ = "tvh" + id;
        peer_if_ = "tvp" + id;
        const int octet = static_cast<int>(::getpid() % 200) + 20;
        host_ip_ = "10.231." + std::to_string(octet) + ".1";
        peer_ip_ = "10.231." + std::to_string(octet) + ".2";
        // The chain stops at the first command that fails. Order matters: the peer interface is
        // made here, then moved, and from then on it is reachable only through "ip netns exec". A
        // /30 network has exactly two host addresses, one for each end.
        ok_ = run("ip netns add " + name_) && run("ip link add " + host_if_ + " type veth peer name " + peer_if_) &&
              run("ip link set " + peer_if_ + " netns " + name_) &&
              run("ip addr add " + host_ip_ + "/30 dev " + host_if_) && run("ip link set " + host_if_ + " up") &&
              run("ip netns exec " + name_ + " ip addr add " + peer_ip_ + "/30 dev " + peer_if_) &&
              run("ip netns exec " + name_ + " ip link set " + peer_if_ + " up") &&
              run("ip netns exec " + name_ + " ip link set lo up");
    }
    // Runs after a partial setup as well; commands for things that were never made just fail, and
    // their result is ignored. Deleting one end of a veth pair removes the other.
    ~PeerNamespace() {
        run("ip link del " + host_if_);
        run("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& host_ip() const { return host_ip_; }
    // The status code of a GET made from inside the namespace.
    int get_status(const std::string& url, const std::string& header = "") const {
        const std::string out = (fs::temp_directory_path() / (name_ + ".status")).string();
        std::string cmd = "ip netns exec " + name_ + " curl -s -o /dev/null -m 10 -w '%{http_code}' ";
        if (!header.empty()) cmd += "-H '" + header + "' ";
        cmd += "'" + url + "' > " + out;
        if (std::system(cmd.c_str()) != 0) return -1;
        const std::string code = test_support::read_file(out);
        return code.empty() ? -1 : std::stoi(code);
    }

private:
    // True only when the command exits with 0; its output is thrown away, because a missing right
    // or feature is an expected reason to skip.
    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_, host_if_, peer_if_, host_ip_, peer_ip_;
    bool ok_ = false;
};

TEST(DesktopAccess, APeerInAnotherNetworkNeedsThePairedToken) {
    if (::geteuid() != 0 || std::system("command -v ip >/dev/null && command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "network namespaces need root, ip and curl";
    // Declared first, so it is destroyed last, after the server thread has been joined and the
    // environment restored.
    PeerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available here";
    ReloadAfter reload_after;
    test_support::TestEnv env;
    config::reload();
    ca::forget_registry_cache();
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "segredo-pareado"}}));
    auto app = server::build_app(test_server::options(false));
    add_probes(*app);
    const int port = test_support::free_port();
    server::ServerControl control;
    // Listens on all interfaces, so the same server is reached over loopback and over the veth
    // address. An exception leaving a thread would end the whole test program; caught here, it
    // shows as a failed wait below instead.
    std::thread serving([&] {
        try {
            server::run_app_blocking(app, "0.0.0.0", port, false, &control);
        } catch (...) {}
    });
    const std::string local = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/probe";
    ASSERT_TRUE(test_support::wait_for_http(local));
    const std::string remote = "http://" + ns.host_ip() + ":" + std::to_string(port) + "/api/sync/probe";
    // No forwarding header is sent this time: the peer's own address makes it an outside one. The
    // answers must match those of the relayed requests in the test above.
    EXPECT_EQ(ns.get_status(remote), 403);
    EXPECT_EQ(ns.get_status(remote, "X-API-Token: outro"), 403);
    EXPECT_EQ(ns.get_status(remote, "X-API-Token: segredo-pareado"), 200);
    EXPECT_EQ(http_request("GET", local).status, 200) << "loopback passes";
    // The stop request lets the blocking call return, and the join then waits for it, so the
    // thread is done with app and control before they are destroyed.
    control.request_stop();
    serving.join();
}

}  // namespace
