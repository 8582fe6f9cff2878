// The desktop's registrations of its address with the hosted server, against
// a stand-in of the hosted server on loopback: what one registration sends
// and when it gives up, the window's health proof, the window heartbeat's
// rhythm and the tunnel channels' loops and identity check. Every wait runs
// on a sleeper of the test's own (a thousandth of the time), and the cloud
// link's cooldowns on a clock the sleeper moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "sync/desktop_registration.hpp"
#include "sync/local_servers.hpp"
#include "sync/pairing.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::LoopbackHttpServer;
using test_support::RawReply;
using test_support::RawRequest;
namespace dr = desktop_registration;

// Seconds the module has slept so far; the cloud link's clock follows them.
std::atomic<double> g_slept{0.0};
// A fixed start plus the slept seconds: after 45 slept seconds it reads 1,800,000,045. A cooldown
// therefore runs out through the module's own pauses and not through real time.
double test_clock() { return 1'800'000'000.0 + g_slept.load(); }

// The hosted server's register and base routes and, for the window's health
// proof, "/health" of the address being registered (the same stand-in).
class Hosted {
public:
    Hosted()
        : server_([this](const RawRequest& q) {
              // The handler runs on the server's side while the test changes answers and reads the
              // list, so the lock covers both the record and the choice of the reply.
              std::lock_guard lock(mutex_);
              // The arrival is stamped in slept seconds, which lets tests compare the gaps between
              // requests exactly, whatever the machine's real speed.
              requests_.push_back({q, g_slept.load()});
              if (q.path() == "/health") return health_;
              if (q.path() == "/api/desktop/register") return register_;
              return RawReply{200, "{}"};
          }) {}
    // Holds for requests that arrive from now on. One already answered keeps its old reply.
    void register_answers(int status, std::string body = R"({"success": true})") {
        std::lock_guard lock(mutex_);
        register_ = RawReply{status, std::move(body)};
    }
    void health_answers(int status, std::string body) {
        std::lock_guard lock(mutex_);
        health_ = RawReply{status, std::move(body)};
    }
    struct Seen {
        RawRequest request;
        double at;  // slept seconds when it arrived
    };
    // Returns copies, so a test can go through them while background loops keep adding requests.
    std::vector<Seen> seen(const std::string& path) {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const auto& s : requests_)
            if (s.request.path() == path) out.push_back(s);
        return out;
    }
    // Goes through seen(), which takes the mutex. The mutex is not recursive, so this must not be
    // called with it held.
    std::size_t count(const std::string& path) { return seen(path).size(); }
    std::string base() const { return server_.base(); }

private:
    std::mutex mutex_;
    std::vector<Seen> requests_;
    RawReply register_{200, R"({"success": true})"};
    RawReply health_{200, R"({"status": "ok", "version": "3.1.0"})"};
    // Declared last on purpose: the handler uses the members above, so they must exist before the
    // server starts and outlive it when the object is destroyed.
    LoopbackHttpServer server_;
};

class DesktopRegistration : public ::testing::Test {
protected:
    DesktopRegistration() {
        // The fake server is already listening when this runs, because members are built before
        // the constructor's body. The reload after it makes the configuration see the address.
        env.set("SERVER_URL", hosted.base());
        config::reload();
        pairing::clear_pairing_required();
        g_slept = 0.0;
        // The clock is set before the link's state is cleared, so a cooldown started in the test
        // is measured in slept time from the beginning.
        db_server_sync::_set_clock(test_clock);
        db_server_sync::_reset_server_state();
        // Moves the test's time forward first and then really waits a thousandth of it, so 60 s
        // cost about 60 ms. The short real wait also lets other threads run between two rounds of
        // a loop.
        dr::_set_sleeper([](double s) {
            g_slept = g_slept.load() + s;
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(s * 1000)));
        });
    }
    // The hooks are process-wide, so they are removed after the pause, and the link's state is
    // cleared once more for the next test.
    ~DesktopRegistration() override {
        // Loops still on their way out see the change within a step.
        std::this_thread::sleep_for(20ms);
        dr::_set_sleeper(nullptr);
        db_server_sync::_set_clock(nullptr);
        db_server_sync::_reset_server_state();
        pairing::clear_pairing_required();
        config::reload();
    }
    // An empty token leaves the key out altogether, which gives a company that is known but has no
    // token. The assertion returns from this helper alone, so a failed save is recorded while the
    // calling test goes on.
    static void paired(const std::string& token = "tok-acme") {
        Json cfg = {{"company_id", "acme"}};
        if (!token.empty()) cfg["api_token"] = token;
        ASSERT_TRUE(secure_store::save_company_config(cfg));
    }
    // Waits (real time) until `done` holds.
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    test_support::TestEnv env;
    Hosted hosted;
};

TEST_F(DesktopRegistration, WhatOneRegistrationSends) {
    paired();
    const auto out = dr::register_base(" https://t1.exemplo.com/ ", "http://10.0.0.5:8001", "docs", {});
    EXPECT_TRUE(out.registered);

    const auto warm = hosted.seen("/api/desktop/base");
    ASSERT_EQ(warm.size(), 1u);
    // Finding the text at position 0 means that the query starts with it. The value after t= is
    // left open.
    EXPECT_EQ(warm[0].request.query().rfind("channel=docs&t=", 0), 0u) << warm[0].request.query();
    // The company was saved as acme and travels in capitals, here and in the body.
    EXPECT_NE(warm[0].request.query().find("&company_id=ACME"), std::string::npos);
    EXPECT_EQ(warm[0].request.header("x-api-token"), "tok-acme");

    const auto posts = hosted.seen("/api/desktop/register");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].request.method, "POST");
    EXPECT_EQ(posts[0].request.header("x-api-token"), "tok-acme");
    const Json body = Json::parse(posts[0].request.body);
    EXPECT_EQ(body["base"], "https://t1.exemplo.com");
    EXPECT_EQ(body["lan_base"], "http://10.0.0.5:8001");
    EXPECT_EQ(body["channel"], "docs");
    EXPECT_EQ(body["company_id"], "ACME");
    EXPECT_EQ(body["machine_id"], pairing::get_machine_id());
}

TEST_F(DesktopRegistration, UnpairedSendsWithoutCompanyAndATokenlessCompanySendsNothing) {
    // A 400 is an answer, so it ends the registration at once, unlike the connection failures
    // tested further down, which get a second attempt.
    hosted.register_answers(400, R"({"detail": "company_id é obrigatório"})");
    auto out = dr::register_base("https://t1.exemplo.com", "", std::nullopt, {});
    EXPECT_FALSE(out.registered);
    auto posts = hosted.seen("/api/desktop/register");
    ASSERT_EQ(posts.size(), 1u) << "a refusal is not retried";
    EXPECT_FALSE(Json::parse(posts[0].request.body).contains("company_id"));
    EXPECT_EQ(posts[0].request.header("x-api-token"), "");
    // A channel passed as nullopt leaves the field out of the body and does not send it empty.
    EXPECT_FALSE(Json::parse(posts[0].request.body).contains("channel"));

    // A company without a token could not identify itself, so the call stops before any request,
    // and the count stays at the one post made while unpaired.
    paired("");
    out = dr::register_base("https://t1.exemplo.com", "", "app", {});
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(hosted.count("/api/desktop/register"), 1u);
    EXPECT_FALSE(dr::register_base("  /", "", "app", {}).sent) << "no base";
}

TEST_F(DesktopRegistration, ARevokedTokenHandsOverToRepairingAndThenNothingIsSent) {
    paired();
    // This 401 is the answer that marks the computer as needing to be paired again and removes its
    // stored token.
    hosted.register_answers(401, R"({"detail": "Token do desktop revogado. Vincule novamente este computador."})");
    EXPECT_FALSE(dr::register_base("https://t1.exemplo.com", "", "app", {}).registered);
    EXPECT_TRUE(pairing::is_pairing_required());
    EXPECT_EQ(hosted.count("/api/desktop/register"), 1u);
    // The default makes a missing key and an empty value look alike, so the check holds for either
    // way of removing the token.
    EXPECT_EQ(secure_store::load_company_config().value("api_token", ""), "") << "re-pairing removed the token";

    EXPECT_FALSE(dr::register_base("https://t1.exemplo.com", "", "app", {}).sent);
    // This address would pass the health proof with the default answer, so what holds the
    // registration back is the need to pair again.
    EXPECT_FALSE(dr::register_window_base(hosted.base(), 8000));
    EXPECT_EQ(hosted.count("/api/desktop/register"), 1u);
}

TEST_F(DesktopRegistration, FailuresWithoutAnAnswer) {
    paired();
    // Nothing listens: the second attempt follows a second later.
    env.set("SERVER_URL", "http://127.0.0.1:9");
    config::reload();
    auto out = dr::register_base("https://t1.exemplo.com", "", "app", {});
    EXPECT_FALSE(out.registered);
    // An attempt that got no answer still counts as sent. That tells it apart from the calls that
    // decide not to send at all.
    EXPECT_TRUE(out.sent);
    // One pause of one second means two attempts, with no pause after the last.
    EXPECT_DOUBLE_EQ(g_slept.load(), 1.0);
    EXPECT_FALSE(db_server_sync::_is_server_cooldown_active()) << "a refused connection is no time-out";

    // A name that does not resolve ends the attempts at once.
    g_slept = 0.0;
    // Names under .invalid are reserved and do not resolve, so the failure does not depend on the
    // network.
    env.set("SERVER_URL", "http://hosted.invalid");
    config::reload();
    out = dr::register_base("https://t1.exemplo.com", "", "app", {});
    EXPECT_FALSE(out.registered);
    EXPECT_NE(out.last_error.find("NameResolutionError"), std::string::npos) << out.last_error;
    EXPECT_DOUBLE_EQ(g_slept.load(), 0.0) << "no second attempt";
}

TEST_F(DesktopRegistration, TheWindowProvesItsAddressFirst) {
    paired();
    // A clear answer settles the matter with one health request, whether it proves this app or the
    // foreign server. An answer that cannot be read as a health report is asked for again, three
    // requests in all. The blanks around 2.0.0 show that the version is trimmed before it is
    // compared.
    struct Case {
        const char* name;
        int status;
        const char* body;
        std::size_t health_requests;
        bool registered;
    } cases[] = {
        {"this app", 200, R"({"status": "ok", "version": "3.1.0"})", 1, true},
        {"the foreign server", 200, R"({"status": "ok", "version": " 2.0.0 "})", 1, false},
        {"an error page", 502, "<html>", 3, false},
        {"not JSON", 200, "ok", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake server keeps its records across the cases, so each case is measured by the
        // difference from these counts.
        const std::size_t health = hosted.count("/health"), posts = hosted.count("/api/desktop/register");
        hosted.health_answers(c.status, c.body);
        EXPECT_EQ(dr::register_window_base(hosted.base() + "/", 8123), c.registered);
        EXPECT_EQ(hosted.count("/health") - health, c.health_requests);
        EXPECT_EQ(hosted.count("/api/desktop/register") - posts, c.registered ? 1u : 0u);
    }
    // Only the first case registers, so the last post is that one, and its body shows the address
    // without the slash added in the call.
    const auto last = hosted.seen("/api/desktop/register").back();
    const Json body = Json::parse(last.request.body);
    EXPECT_EQ(body["base"], hosted.base());
    EXPECT_FALSE(body.contains("channel"));
    // A machine without a usable LAN address sends an empty text. Otherwise the address ends in
    // the port given to the call, 8123.
    const std::string lan = body["lan_base"];
    EXPECT_TRUE(lan.empty() || lan.ends_with(":8123")) << lan;
}

TEST_F(DesktopRegistration, TheHeartbeatBacksOffWhileItFailsAndSleepsThroughACooldown) {
    paired();
    hosted.register_answers(503, "{}");
    {
        dr::WindowHeartbeat hb;
        hb.set_server_port(8000);
        hb.ensure(hosted.base());
        hb.ensure(hosted.base() + "/");  // the same URL: no second loop
        // Ten posts give the nine waits compared below. They add up to 1740 slept seconds, which
        // is a little under two seconds of real time.
        ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") >= 10; }, 20s));
        hosted.register_answers(200);
        // Counted after the answer was changed, so the post at this index is certain to have met
        // the success, even if one more failure slipped in just before.
        const std::size_t failed = hosted.count("/api/desktop/register");
        ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") >= failed + 2; }, 20s));
        const auto posts = hosted.seen("/api/desktop/register");
        std::vector<double> waits;
        for (std::size_t i = 1; i < posts.size(); ++i) waits.push_back(posts[i].at - posts[i - 1].at);
        // After the nth failure the wait is 45 + 30n seconds, up to a ceiling of 300: the first
        // gives 75, the eighth 285, and the ninth would give 315 but is held at 300.
        const std::vector<double> backing_off = {75, 105, 135, 165, 195, 225, 255, 285, 300};
        for (std::size_t i = 0; i < backing_off.size(); ++i) EXPECT_DOUBLE_EQ(waits[i], backing_off[i]) << i;
        // The first success after the failures comes after a full wait; the next after 60 s.
        EXPECT_DOUBLE_EQ(waits[failed], 60.0);
        EXPECT_TRUE(hb.running());
    }

    // While a cooldown runs nothing is sent; the heartbeat looks again every 15 s.
    const std::size_t before = hosted.count("/api/desktop/register");
    const double start = g_slept.load();
    db_server_sync::_activate_server_cooldown(40.0);
    dr::WindowHeartbeat hb;
    hb.ensure(hosted.base());
    ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") > before; }, 10s));
    // The looks at 15 and 30 s fall inside the 40 s cooldown. The one at 45 s is the first after
    // it, and the post goes out then.
    EXPECT_DOUBLE_EQ(hosted.seen("/api/desktop/register")[before].at - start, 45.0) << "three 15 s looks";
}

TEST_F(DesktopRegistration, ANewHeartbeatAddressEndsTheOldLoop) {
    paired();
    // Its own health route proves this second address, while the registrations still go to the
    // first server, which SERVER_URL names.
    Hosted other;  // a second address of this app
    dr::WindowHeartbeat hb;
    hb.ensure(hosted.base());
    ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") >= 1; }));
    hb.ensure(other.base());
    // Four posts leave room for one from the old loop and three from the new one, enough rounds
    // for an old loop still running to be seen.
    ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") >= 4; }, 10s));
    const auto posts = hosted.seen("/api/desktop/register");
    int old_base = 0;
    for (const auto& p : posts)
        if (Json::parse(p.request.body)["base"] == hosted.base()) ++old_base;
    EXPECT_EQ(old_base, 1) << "the old loop ended before its next registration";
    EXPECT_EQ(hb.url(), other.base());
    hb.stop();
    const std::size_t stopped = hosted.count("/api/desktop/register");
    // Five full rounds of the normal 60 s, so a loop that had survived the stop would have posted
    // again.
    std::this_thread::sleep_for(300ms);  // 300 s of the test's time
    EXPECT_EQ(hosted.count("/api/desktop/register"), stopped);
}

TEST_F(DesktopRegistration, TheAsynchronousRegistrationWaitsEightSecondsUnlessForced) {
    paired();
    dr::WindowHeartbeat hb;
    // The first call sends, the second falls within eight seconds of it and is dropped, and the
    // forced third ignores that limit: two posts.
    hb.register_async(hosted.base());
    hb.register_async(hosted.base());
    hb.register_async(hosted.base(), true);
    ASSERT_TRUE(eventually([&] { return hosted.count("/api/desktop/register") >= 2; }));
    // Two posts have already arrived. This pause gives a wrongly sent third one time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hosted.count("/api/desktop/register"), 2u);
}

// ---- the tunnel channels ----

TEST_F(DesktopRegistration, AChannelWhoseServerIsDownRegistersNoLanBase) {
    Hosted app;  // a channel server answering its health check as this app
    // The temporary server is destroyed at the end of this statement, which leaves a port number
    // that was just in use and on which it no longer listens.
    const int dead = LoopbackHttpServer([](const RawRequest&) { return RawReply{}; }).port();  // closed again
    EXPECT_EQ(dr::channel_lan_base(dead), "");
    EXPECT_EQ(dr::channel_lan_base(0), "");
    // The port is the text after the last colon of the base, since the scheme has a colon of its
    // own.
    const int live = std::stoi(app.base().substr(app.base().rfind(':') + 1));
    EXPECT_EQ(dr::channel_lan_base(live), dr::lan_base(live, local_servers::get_local_ip()));
    // A loopback address would lead another machine on the network to itself, so it yields no LAN
    // base.
    EXPECT_EQ(dr::lan_base(8001, "127.0.0.1"), "");
    EXPECT_EQ(dr::lan_base(8001, "10.0.0.5"), "http://10.0.0.5:8001");
}

TEST_F(DesktopRegistration, OneLoopPerChannelEvery30SecondsAndANewBaseEndsTheOld) {
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> sent;
    std::atomic<bool> stopping{false};
    // The first callback sends one registration and the second tells the loops when to end. They
    // run on the loops' threads and use the variables above, which are declared earlier so that
    // they outlive the loops.
    dr::RegistrationLoops loops(
        [&](const std::string& base, const std::string&) {
            std::lock_guard lock(mutex);
            sent.emplace_back(base, g_slept.load());
            return true;
        },
        [&] { return stopping.load(); });
    // Takes the mutex itself, so it is called outside the blocks that hold it.
    auto count = [&](const std::string& base) {
        std::lock_guard lock(mutex);
        return std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first == base; });
    };
    loops.ensure("https://a.exemplo.com/", "app");
    // Without the slash this is the same base as in the line before, so it must not start a second
    // loop. Two loops would break the 30 s gaps checked below.
    loops.ensure("https://a.exemplo.com", "app");
    ASSERT_TRUE(eventually([&] { return count("https://a.exemplo.com") >= 3; }));
    {
        // The loop is still adding entries, and the vector may move its storage while it grows, so
        // the elements are read under the lock.
        std::lock_guard lock(mutex);
        EXPECT_DOUBLE_EQ(sent[1].second - sent[0].second, 30.0) << "one loop, every 30 s";
        EXPECT_DOUBLE_EQ(sent[2].second - sent[1].second, 30.0);
    }
    loops.ensure("https://b.exemplo.com", "app");
    // Counted after the change of base, so one registration of the old base that was already under
    // way is allowed for.
    const long a_then = count("https://a.exemplo.com");
    ASSERT_TRUE(eventually([&] { return count("https://b.exemplo.com") >= 3; }));
    EXPECT_LE(count("https://a.exemplo.com"), a_then + 1) << "the old loop ends within a second";
    EXPECT_EQ(loops.base_of("app"), "https://b.exemplo.com");
    EXPECT_TRUE(loops.running("app"));

    loops.forget("app");
    ASSERT_TRUE(eventually([&] { return !loops.running("app"); }));
    // Lets a loop that is still running see the end by itself, before the owner is destroyed.
    stopping = true;
}

TEST_F(DesktopRegistration, ABaseChangedDuringARequestIsRegisteredOnceByTheOldLoop) {
    std::mutex mutex;
    std::vector<std::string> sent;
    // The hold flag is swapped to false in one step, so the change of base happens in the first
    // request and not again.
    std::atomic<bool> hold{true}, stopping{false};
    // The callback needs the object that is being built with it, so it goes through this pointer,
    // which is filled in before the first loop starts.
    dr::RegistrationLoops* self = nullptr;
    dr::RegistrationLoops loops(
        [&](const std::string& base, const std::string&) {
            {
                // The lock ends with this inner block. Keeping it during the nested ensure could
                // block a loop whose callback wants the same mutex.
                std::lock_guard lock(mutex);
                sent.push_back(base);
            }
            // The first request is still out when the tunnel gets its new URL.
            if (base == "https://a.exemplo.com" && hold.exchange(false)) self->ensure("https://b.exemplo.com", "app");
            return true;
        },
        [&] { return stopping.load(); });
    self = &loops;
    loops.ensure("https://a.exemplo.com", "app");
    // Four entries are the single registration of the old base and three of the new one. A second
    // loop left on the old base would have shown up by then.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return sent.size() >= 4;
    }));
    stopping = true;
    // Declared after the loops, so it is released before they are destroyed, and a callback
    // waiting for the mutex can still finish.
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "https://a.exemplo.com"), 1);
    EXPECT_GE(std::count(sent.begin(), sent.end(), "https://b.exemplo.com"), 3);
}

TEST_F(DesktopRegistration, TheIdentityCheckRestartsOnlyATunnelThatAnswersAsAnotherServer) {
    // A restart needs two things together: the address failed all its probes, and the channel
    // still uses that address. Each of the other two rows lacks one of them.
    struct Case {
        const char* name;
        bool proves;
        bool current;
        int restarts;
    } cases[] = {
        {"answers as another server", false, true, 1},
        {"proves the app (or is silent)", true, true, 0},
        {"its tunnel already changed", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_slept = 0.0;
        std::atomic<int> probes{0}, restarts{0};
        std::atomic<bool> done{false};
        dr::RegistrationLoops loops([](const std::string&, const std::string&) { return true; }, [] { return false; });
        loops.verify_identity_async("https://t.exemplo.com/", "app",
                                    {.proves_app =
                                         [&](const std::string& base) {
                                             EXPECT_EQ(base, "https://t.exemplo.com");
                                             ++probes;
                                             // A probe that proves the app ends the check, so
                                             // nothing later would report the end and it is marked
                                             // here.
                                             if (c.proves) done = true;
                                             return c.proves;
                                         },
                                     .still_current =
                                         [&](const std::string& channel, const std::string&) {
                                             EXPECT_EQ(channel, "app");
                                             // This question comes after the last failed probe, so
                                             // it marks the end for the cases without proof.
                                             done = true;
                                             return c.current;
                                         },
                                     .unregister_and_restart = [&](const std::string&) { ++restarts; }});
        ASSERT_TRUE(eventually([&] { return done.load(); }));
        // The end is marked before the restart callback can run, so a short wait is needed before
        // its calls are counted.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(restarts.load(), c.restarts);
        // One proof is enough, while a failing address is asked six times before it is given up.
        EXPECT_EQ(probes.load(), c.proves ? 1 : 6);
        if (!c.proves) {
            // Six pauses, each two seconds longer than the one before: 2 + 4 + 6 + 8 + 10 + 12 =
            // 42.
            EXPECT_DOUBLE_EQ(g_slept.load(), 42.0) << "pauses of 2, 4 … 12 s";
        }
    }
}

}  // namespace

namespace {

TEST_F(DesktopRegistration, TheLoopsEndBeforeTheirOwnerGoes) {
    // Declared outside the inner block, so a callback that came too late would still find valid
    // variables and could be recorded.
    std::atomic<bool> gone{false}, called_after{false};
    std::atomic<int> calls{0};
    {
        dr::RegistrationLoops loops(
            [&](const std::string&, const std::string&) {
                if (gone) called_after = true;
                ++calls;
                // Makes it likely that the block ends while a callback is running, so the
                // destructor has to deal with a request in flight.
                std::this_thread::sleep_for(30ms);  // a request in flight when the owner goes
                return true;
            },
            [] { return false; });
        loops.ensure("https://a.exemplo.com", "app");
        // The proof always fails, so the identity check is still in its pauses or probes, beside
        // the registration loop, when the owner is destroyed.
        loops.verify_identity_async("https://a.exemplo.com", "app", {.proves_app = [&](const std::string&) {
                                        if (gone) called_after = true;
                                        return false;
                                    }});
        ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    }
    // Set once the destructor has returned, so a callback that sees it began or went on after the
    // owner was gone.
    gone = true;
    // Longer than the 30 ms request and than three rounds of 30 s in the test's time, so a thread
    // left behind would have called again.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(called_after.load());
}

}  // namespace
