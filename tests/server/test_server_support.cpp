// The server's constants, settings and shared route services, and the page
// template renderer.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/config/config.hpp"
#include "live_server.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/server_config.hpp"
#include "server/web/templates.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"

namespace fs = std::filesystem;
namespace misc = server::server_misc;
namespace cfg = server::server_config;
using server::Request;
using server::Response;

// The channel table, the default base entry, the file paths and the drawing permit are checked in
// turn. The first two parts need no environment; the paths do, so TestEnv is made only before
// them.
TEST(ServerConfig, ChannelsAliasesAndFixedValues) {
    struct Case {
        std::string name, channel;
    };
    // Case does not matter: DOCUMENTOS and docs both lead to docs. A name outside the table, such
    // as "qualquer" or the empty one, gives app instead of an error.
    const Case cases[] = {{"", "app"},          {"Principal", "app"},  {" dados ", "app"},   {"consulta", "consulta"},
                          {"DOCUMENTOS", "docs"}, {"docs", "docs"},      {"pastas", "arquivos"}, {"files", "arquivos"},
                          {"qualquer", "app"}};
    for (const auto& c : cases) EXPECT_EQ(cfg::desktop_channel_for(c.name), c.channel) << c.name;
    EXPECT_EQ(std::vector<std::string_view>(cfg::DESKTOP_CHANNELS.begin(), cfg::DESKTOP_CHANNELS.end()),
              (std::vector<std::string_view>{"app", "consulta", "docs", "arquivos"}));
    // Comparing the dumped text also pins the number type: ts has to be a floating-point zero,
    // since an integer zero would be written as 0 and not 0.0.
    EXPECT_EQ(cfg::_empty_desktop_base_entry().dump(), R"({"base":null,"lan_base":null,"ts":0.0})");

    test_support::TestEnv env;
    // Both modules are loaded again after TestEnv is in place, so the paths compared below come
    // from this test's folders and not from values kept since an earlier test.
    config::reload();
    cfg::reload();
    EXPECT_EQ(cfg::DESKTOP_BASE_FILE(), cfg::DADOS_CURRAL_DIR() / "desktop_base.json");
    EXPECT_EQ(cfg::DESKTOP_COMPANIES_FILE(), cfg::DADOS_CURRAL_DIR() / "desktop_companies.json");
    EXPECT_TRUE(fs::is_directory(cfg::DADOS_CURRAL_DIR()));

    // One drawing at a time.
    auto& permit = cfg::CHROMIUM_PDF_SEMAPHORE();
    // The second try_acquire has to answer false at once, which shows there is a single permit and
    // that it is taken here.
    ASSERT_TRUE(permit.try_acquire());
    EXPECT_FALSE(permit.try_acquire());
    // Given back by hand before the scope below, because PdfPermit takes the same permit.
    permit.release();
    { cfg::PdfPermit held; EXPECT_FALSE(permit.try_acquire()); }
    // Succeeds only if PdfPermit gave the permit back at the end of its scope.
    EXPECT_TRUE(permit.try_acquire());
    permit.release();
}

// Two rounds over the same reader: first with the variables unset, to see the defaults, then with
// values set. settings_from_environment reads the variables at each call, so no reload is needed
// between the rounds.
TEST(ServerConfig, SettingsFromTheEnvironment) {
    test_support::TestEnv env;
    env.set("SESSION_SECRET", std::nullopt);
    env.set("PUBLIC_URL", std::nullopt);
    env.set("LOG_JSON", std::nullopt);
    auto d = cfg::settings_from_environment();
    // The drawn secret differs from run to run, so its form is checked: regex_match covers the
    // whole string, and 63 or 65 digits would fail.
    EXPECT_TRUE(std::regex_match(d.session_secret, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(cfg::settings_from_environment().session_secret, d.session_secret) << "drawn once per process";
    EXPECT_EQ(d.public_url, cfg::DEFAULT_PUBLIC_URL);
    EXPECT_TRUE(d.log_json);
    EXPECT_FALSE(d.hosted);
    EXPECT_EQ(d.rate_limit_capacity, 100);

    env.set("SESSION_SECRET", "chave");
    // The final slash is there to be removed: the setting comes back without it, so a path
    // beginning with a slash can be appended without doubling it.
    env.set("PUBLIC_URL", "https://frigorifico.exemplo/");
    env.set("SERVER_MODE", "1");
    env.set("LOG_JSON", "no");
    env.set("RATE_LIMIT_CAPACITY", "5000");
    auto s = cfg::settings_from_environment();
    EXPECT_EQ(s.session_secret, "chave");
    EXPECT_EQ(s.public_url, "https://frigorifico.exemplo");
    EXPECT_TRUE(s.hosted);
    EXPECT_FALSE(s.log_json);
    EXPECT_EQ(s.rate_limit_capacity, 5000);
    // With "no" giving false above and "YES" giving true here, the flag is read from the word
    // itself, whatever its case; left unset it counts as true.
    env.set("LOG_JSON", "YES");
    EXPECT_TRUE(cfg::settings_from_environment().log_json);
}

TEST(ServerMisc, SpeciesKeysAndSmallHelpers) {
    struct Case {
        std::string in, out;
    };
    // Lower case, outer spaces, a missing accent and the plural S all end in the one accented key.
    // A blank name is not an error and becomes Bovino.
    const Case species[] = {{"suino", "Suíno"}, {" Suíno ", "Suíno"}, {"SUÍNOS", "Suíno"}, {"Ovino", "Ovino"},
                            {" Caprino ", "Caprino"}, {"", "Bovino"}, {"   ", "Bovino"}};
    for (const auto& c : species) EXPECT_EQ(misc::_normalize_species_key(c.in), c.out) << c.in;

    // A missing value and an empty text are treated alike. In the next case each run of spaces,
    // tabs and line breaks shrinks to one space, and the ends are trimmed.
    EXPECT_EQ(misc::_normalize_ws(std::nullopt), "");
    EXPECT_EQ(misc::_normalize_ws("  FAZENDA \t BOA\n VISTA "), "FAZENDA BOA VISTA");

    test_support::TestEnv env;
    config::reload();
    const fs::path src = env.app_dir() / "src";
    // Two page names, trimmed first, lead to template files with other names. Any other name
    // tested gives an empty path, including a known name behind "../", so the argument is never
    // joined to the folder as it stands.
    EXPECT_EQ(misc::_doc_template_path(" ficha-curral.html "), (src / "fichadetavernil.html").string());
    EXPECT_EQ(misc::_doc_template_path("tavernil.html"), (src / "tavernil_template.html").string());
    for (const char* other : {"outro.html", "../ficha-curral.html", ""}) EXPECT_EQ(misc::_doc_template_path(other), "");

    // The text is trimmed and its slash replaced, " A/1 " becoming A_1, so the result is one
    // folder name and not a nested path.
    auto [dir, name] = misc::_ocorrencia_ferro_dir(" A/1 ");
    EXPECT_EQ(name, "A_1");
    // An assertion that ends the test, because the next line dereferences dir.
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "A_1");
    // Nothing usable is left of a name made of slashes alone, and the folder comes back empty.
    EXPECT_FALSE(misc::_ocorrencia_ferro_dir("///").first);

    test_support::write_file(env.app_dir() / "city_order_config.json", "{}");
    // Only the file name is compared, so the test does not fix which folder the path is found in.
    EXPECT_EQ(misc::_resolve_user_or_resource_path("city_order_config.json").filename(), "city_order_config.json");
    EXPECT_TRUE(misc::_resolve_user_or_resource_path("../fora.json").empty());
}

TEST(ServerMisc, ClosedCitiesFileReadsOldPigKeysAndSurvivesConcurrentChanges) {
    test_support::TestEnv env;
    config::reload();
    const fs::path file = config::get_company_carros_fechados_tv_path();
    // The key after a double encoding: the two UTF-8 bytes of "í", C3 AD, were each taken for a
    // Latin-1 character and encoded again, giving C3 83 C2 AD.
    const std::string misencoded = "Su\xC3\x83\xC2\xADno";

    // Empty text, text that is not JSON, and valid JSON that is not an object all load as an empty
    // object; so does a missing file, checked after the loop.
    for (const char* broken : {"", "não é json", "[1, 2]"}) {
        test_support::write_file(file, broken);
        EXPECT_EQ(misc::_load_carros_fechados_tv(), Json::object()) << broken;
    }
    fs::remove(file);
    EXPECT_EQ(misc::_load_carros_fechados_tv(), Json::object());

    test_support::write_file(file, Json{{misencoded, {{"ITABUNA", "Itabuna"}}}}.dump());
    EXPECT_EQ(misc::_load_carros_fechados_tv(), (Json{{"Suíno", {{"ITABUNA", "Itabuna"}}}}));
    // With the correct key already present the old one is left alone. Renaming it would have to
    // overwrite or merge the cities stored under "Suíno".
    test_support::write_file(file, Json{{misencoded, {{"A", "a"}}}, {"Suíno", {{"B", "b"}}}}.dump());
    auto both = misc::_load_carros_fechados_tv();
    EXPECT_TRUE(both.contains(misencoded) && both.contains("Suíno"));

    // The saver keeps the file an object: an array handed to it is written as {}.
    misc::_save_carros_fechados_tv(Json::array({1}));
    EXPECT_EQ(test_support::read_file(file), "{}");
    misc::_save_carros_fechados_tv(Json{{"Suíno", {{"ILHEUS", "Ilhéus"}}}});
    EXPECT_EQ(test_support::read_file(file), "{\n  \"Suíno\": {\n    \"ILHEUS\": \"Ilhéus\"\n  }\n}");

    // Eight TV clients closing cities at once: no change is lost.
    std::vector<std::thread> clients;
    // Eight threads add five differently named cities each, so 40 entries must remain. Two updates
    // that both loaded the file before either saved it would leave fewer.
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([i] {
            for (int j = 0; j < 5; ++j)
                misc::_update_carros_fechados_tv([&](Json& d) {
                    d["Bovino"]["CIDADE_" + std::to_string(i) + "_" + std::to_string(j)] = "cidade";
                });
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(misc::_load_carros_fechados_tv()["Bovino"].size(), 40u);
}

TEST(ServerMisc, WeekdayKeyOfASpeciesRecords) {
    using std::chrono::sys_days;
    // Two in the morning UTC on Monday 6 May 2024 is 23:00 on Sunday in Brasília, three hours
    // behind. The cases without a usable date therefore expect 6; the UTC day would give 0.
    const auto monday_2am_utc = sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours(2);
    struct Case {
        const char* name;
        Records records;
        std::string key;
    };
    // Keys run from 0 for Monday to 6 for Sunday. In the first case 01/05/2024, a Wednesday, is
    // earlier than 03/05 and gives 2, which also shows that the day comes before the month. In the
    // third, DATA alone would give 2, but the earlier modification time falls on Monday 6 May and
    // gives 0.
    const Case cases[] = {
        {"earliest DATA and HORA", {{{"DATA", "03/05/2024"}, {"HORA", "06:00"}}, {{"DATA", "01/05/2024"}, {"HORA", "07:30"}}}, "2"},
        {"ISO dates", {{{"DATA", "2024-05-05 extra"}, {"HORA", "x"}}}, "6"},
        {"modification time wins over DATA",
         {{{"TIMESTAMP_MODIFICACAO", "2024-05-06 10:00:00.123"}, {"DATA", "01/05/2024"}},
          {{"TIMESTAMP_MODIFICACAO", "2024-05-07 08:00:00"}}},
         "0"},
        {"unreadable times fall back to DATA",
         {{{"TIMESTAMP_MODIFICACAO", "06/05/2024 10:00"}, {"DATA", "04/05/2024"}}}, "5"},
        {"short or bad dates are skipped", {{{"DATA", "1/5/24"}}, {{"DATA", "31/02/2024"}}}, "6"},
        {"no records: today in Brasília", {}, "6"},
    };
    for (const auto& c : cases) EXPECT_EQ(misc::_infer_weekday_key(c.records, monday_2am_utc), c.key) << c.name;

    // A loader that throws must not reach the caller. The answer then depends on the day the test
    // runs, so only its form is checked: one digit from 0 to 6.
    auto failing = [](std::string_view) -> Records { throw std::runtime_error("arquivo bloqueado"); };
    auto key = misc::_infer_weekday_key_for_species("Bovino", failing);
    EXPECT_TRUE(key.size() == 1 && key[0] >= '0' && key[0] <= '6');
    EXPECT_EQ(misc::_infer_weekday_key_for_species("Bovino", [](std::string_view s) -> Records {
                  EXPECT_EQ(s, "Bovino");
                  return {{{"DATA", "01/05/2024"}, {"HORA", "07:30"}}};
              }),
              "2");
}

TEST(ServerMisc, DayClosingPasswordIsAskedOfTheHostedServer) {
    test_support::TestEnv env;
    // A stand-in for the hosted server on loopback.
    auto hosted = std::make_shared<server::App>(true);
    std::atomic<int> calls{0};
    std::string seen_token, seen_company;
    // The handler writes the two strings on a server thread while the test reads them on its own,
    // so both sides take this lock.
    std::mutex seen_mutex;
    hosted->get("/health", [](Request&) { return Response::json(200, {{"status", "ok"}}); });
    hosted->get("/api/company/close-report-password/{company}", [&](Request& r) {
        calls++;
        std::lock_guard lock(seen_mutex);
        seen_token = r.header("X-API-Token").value_or("");
        seen_company = r.path_param("company").value_or("");
        // The company name selects the answer: an error status, a body that is not JSON, an object
        // without the field, or a password with spaces around it.
        if (seen_company == "QUEBRADO") return Response::json(500, {{"detail", "erro"}});
        if (seen_company == "TEXTO") return Response::text(200, "senha");
        if (seen_company == "SEM") return Response::json(200, Json::object());
        return Response::json(200, {{"close_report_password", " 4321 "}});
    });
    test_server::LiveServer fake(hosted);
    ASSERT_TRUE(fake.ready());
    // The added slash checks that the client joins its path to a base that already ends in one.
    const std::string base = fake.url("") + "/";

    using Kind = misc::ClosePassword::Kind;
    // The space in the company name has to survive the trip through the URL, and the spaces around
    // the password have to be trimmed, " 4321 " becoming 4321.
    const auto found = misc::_fetch_close_report_password(base, "tok-1", "BROSK 1");
    EXPECT_EQ(found.kind, Kind::Password);
    EXPECT_EQ(found.value, "4321");
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen_token, "tok-1");
        EXPECT_EQ(seen_company, "BROSK 1");
    }
    // An answer without a password is none; one that cannot be read, or none at all, a failure.
    EXPECT_EQ(misc::_fetch_close_report_password(base, "tok-1", "SEM").kind, Kind::None);
    for (const char* company : {"QUEBRADO", "TEXTO"})
        EXPECT_EQ(misc::_fetch_close_report_password(base, "tok-1", company).kind, Kind::Failure) << company;
    EXPECT_EQ(misc::_fetch_close_report_password("http://127.0.0.1:1", "tok-1", "BROSK").kind, Kind::Failure);

    // The desktop without a paired company's token asks nothing.
    const int before = calls.load();
    env.set("SERVER_URL", fake.url(""));
    cloud_link_calls::clear();
    EXPECT_EQ(misc::get_close_report_password(std::string("BROSK")).kind, Kind::None);
    EXPECT_EQ(calls.load(), before);
    auto recorded = cloud_link_calls::recorded();
    // Shows that the token was looked up, so None comes from its absence and not from an earlier
    // exit.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), "_get_local_api_token"), recorded.end());
}

TEST(Templates, PagesAreRenderedWithHtmlEscapingFromTheFirstFolderThatHasThem) {
    test_support::TestEnv env;
    const fs::path first = env.root() / "templates";
    const fs::path second = env.root() / "server" / "templates";
    test_support::write_file(first / "login.html", "<h1 title=\"{{TITULO}}\">{{TITULO}}</h1>");
    test_support::write_file(second / "login.html", "segunda pasta");
    test_support::write_file(second / "apps.html",
                             "{{#LOGADO}}ok {{/LOGADO}}{{#APP}}<li>{{NOME}}</li>{{/APP}}{{#TAG}}[{{value}}]{{/TAG}}");
    // The missing folder is dropped from the list, and the order of the others decides which
    // login.html is used.
    server::TemplateRenderer renderer({first, env.root() / "nao-existe", second});
    EXPECT_EQ(renderer.folders(), (std::vector<fs::path>{first, second}));

    // The same value lands in an attribute and in the text; quotes are escaped in both places,
    // while accented letters stay as they are.
    auto login = renderer.render("login.html", {{"TITULO", "<b>Frigorífico & \"Cia\"</b>"}});
    ASSERT_TRUE(login);
    EXPECT_EQ(*login,
              "<h1 title=\"&lt;b&gt;Frigorífico &amp; &quot;Cia&quot;&lt;/b&gt;\">"
              "&lt;b&gt;Frigorífico &amp; &quot;Cia&quot;&lt;/b&gt;</h1>");

    // A true value prints its section once and a list prints it once per item. Items that are not
    // objects are reached as {{value}}, so "a" and 1 become [a][1].
    auto apps = renderer.render("apps.html", {{"LOGADO", true},
                                              {"APP", Json::array({{{"NOME", "Balança"}}, {{"NOME", "<Resumo>"}}})},
                                              {"TAG", Json::array({"a", 1})}});
    ASSERT_TRUE(apps);
    EXPECT_EQ(*apps, "ok <li>Balança</li><li>&lt;Resumo&gt;</li>[a][1]");

    EXPECT_FALSE(renderer.render("nada.html", Json::object()));
    // This path leads to a file that exists, so the refusal comes from the form of the name and
    // not from a missing template.
    EXPECT_FALSE(renderer.render("../templates/login.html", Json::object()));
    // render reports a missing template with an empty result; response turns the same case into a
    // 500.
    EXPECT_EQ(renderer.response("nada.html", Json::object()).status, 500);
    auto ok = renderer.response("login.html", {{"TITULO", "x"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");

    // An edited template is read again.
    test_support::write_file(first / "login.html", "nova {{TITULO}}");
    // Two writes close together can carry the same file time, so it is moved two seconds ahead to
    // make the change visible.
    std::filesystem::last_write_time(first / "login.html",
                                     std::filesystem::last_write_time(first / "login.html") + std::chrono::seconds(2));
    EXPECT_EQ(renderer.render("login.html", {{"TITULO", "versão"}}), "nova versão");
}
