// The floor routes' shared pieces: the one species folding and which company
// a request speaks for in each mode.

#include <gtest/gtest.h>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "server/services/company_access.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/web/api_error.hpp"
#include "support/test_env.hpp"

namespace {

namespace fl = server::floor;
namespace ca = server::company_access;

TEST(SpeciesFold, EverySpellingOfOneSpeciesFoldsAlike) {
    // In UTF-8 the accented letter is C3 AD. Read as Latin-1 and encoded again, each byte becomes
    // a character of its own, C3 83 and C2 AD, and the fold has to undo this before it drops the
    // accent.
    struct Case {
        const char* name;
        const char* given;
        const char* folded;
    } cases[] = {
        {"written by the desktop", "Suíno", "SUINO"}, {"upper case with accent", "SUÍNO", "SUINO"},
        {"without accent", "suino", "SUINO"},         {"UTF-8 read as Latin-1", "Su\xc3\x83\xc2\xadno", "SUINO"},
        {"blanks around", "  Bovino \t", "BOVINO"},   {"custom species", "Ovino", "OVINO"},
        {"accented custom", "Caprínõ", "CAPRINO"},    {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fl::species_fold(c.given), c.folded);
    }
    EXPECT_TRUE(fl::same_species("Suíno", "SUINO"));
    EXPECT_FALSE(fl::same_species("Suíno", "Bovino"));
}

TEST(FloorClock, TodayFollowsTheInjectedClock) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 11 is December.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 15;
    tm.tm_hour = 9;
    // A negative value lets mktime work out whether summer time applies, so the hour stays 9 in
    // local time.
    tm.tm_isdst = -1;
    const auto moment = fl::Clock::from_time_t(std::mktime(&tm));
    fl::set_clock_for_tests([moment] { return moment; });
    EXPECT_EQ(fl::today_text("%d/%m/%Y"), "15/12/2026");
    // An empty function takes the fixed moment away again. Without it, later tests in the same
    // process would go on living on that day.
    fl::set_clock_for_tests({});
    EXPECT_NE(fl::today_text("%Y"), "");
}

// The two origin flags are set as opposites, so a request is either local or from outside.
// company_id stays unset, as for a request that no gate has tied to a company.
server::Request request(std::string query = "", bool outside = false) {
    server::Request r;
    r.method = "GET";
    r.path = "/api/data/meta";
    r.raw_query = std::move(query);
    r.from_outside = outside;
    r.peer_loopback = !outside;
    return r;
}

// 401 with the whole body {"error": "Empresa não identificada"}.
void expect_not_identified(server::Request r) {
    try {
        fl::floor_company(r);
        // Reached only when no error was thrown, so an admitted request fails the test. An
        // exception of another type is not caught here and fails it as well.
        ADD_FAILURE() << "admitted";
    } catch (const server::ApiError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.response().body, R"({"error":"Empresa não identificada"})");
    }
}

class FloorCompany : public ::testing::Test {
protected:
    // The current company, the configuration and the registry cache outlive a test object, so they
    // are reset here.
    void TearDown() override {
        company_context::clear_current_company();
        config::reload();
        ca::forget_registry_cache();
    }
    test_support::TestEnv env;
};

TEST_F(FloorCompany, HostedTakesOnlyAProvenCompany) {
    // The variable must be set before reload(), which is what makes the configuration take it up.
    env.set("SERVER_MODE", "1");
    config::reload();
    ca::forget_registry_cache();
    ca::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
    const std::string token = ca::generate_company_api_token("A");

    auto fixed = request();
    fixed.company_id = "A";
    EXPECT_EQ(fl::floor_company(fixed), "A") << "the company the gate fixed";
    // The id is matched in either case and comes back in its stored form, "a" as "A".
    auto named = request("company_id=a&token=" + token);
    EXPECT_EQ(fl::floor_company(named), "A") << "named with its token";

    expect_not_identified(request());
    expect_not_identified(request("company_id=A"));
    expect_not_identified(request("company_id=A&token=errado"));
    // The token is a real one, but a name made of dots must not be accepted as a company, whatever
    // comes with it.
    expect_not_identified(request("company_id=..&token=" + token));
}

TEST_F(FloorCompany, DesktopLocalCallersGetTheNamedOrPairedCompanyOutsideOnesMustProveIt) {
    env.set("SERVER_MODE", std::nullopt);
    config::reload();
    // Saved in lower case and returned in upper case: the pairing gives "PLANTA".
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "planta"}, {"api_token", "segredo-pareado"}}));

    auto local = request();
    EXPECT_EQ(fl::floor_company(local), "PLANTA") << "the paired company";
    auto named = request("company_id=outra");
    EXPECT_EQ(fl::floor_company(named), "OUTRA") << "a local caller names its company as now";

    // No company is named here; the paired token alone is enough to identify it. Without it, or
    // with a wrong one, a caller from outside is turned away even though the machine is paired.
    auto outside = request("token=segredo-pareado", true);
    EXPECT_EQ(fl::floor_company(outside), "PLANTA");
    expect_not_identified(request("", true));
    expect_not_identified(request("token=errado", true));
}

}  // namespace
