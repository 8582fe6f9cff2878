// The traceability app end to end in headless Chromium: on the desktop's
// server with its real record files (two of today's cattle records without a
// GTA and one with), and on the hosted server with no desktop registered; the
// GTA portal is a loopback peer serving the reader's fixture page (and a 503
// for the number 503). The script (rastreabilidade.mjs) works the app and
// reads the files as the office would; the photos it takes are checked here.

#include <vips/vips8>

#include <chrono>

#include "browser_app.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_table.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/gta_portal.hpp"
#include "server/services/history_rows.hpp"
#include "store/database.hpp"
#include "support/central_fake.hpp"
#include "support/fake_peer.hpp"
#include "support/gta_page.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FakePeer;
using test_support::PeerAnswer;
using test_support::PeerRequest;

// The agency's consultation page; the number 503 finds the portal in trouble,
// the number 666 a farm name that is markup.
test_support::PeerAnswer portal_page(const PeerRequest& r) {
    // Matches by substring of the request target, so any number that begins with 503 gets the
    // error too.
    if (r.target.find("numero=503") != std::string::npos) return {503, "erro interno"};
    std::string page = test_support::kPage;
    if (r.target.find("numero=666") != std::string::npos) {
        const std::string farm = "Fazenda Boa   Vista";
        // The farm name must stand in the page exactly as searched, inner spaces included; if find
        // missed, replace would throw. The angle brackets are written as entities, so the page
        // holds them as text, and a reader that decodes them gets a name that looks like an img
        // tag.
        page.replace(page.find(farm), farm.size(), "&lt;img src=x onerror=alert(1)&gt;");
    }
    return {200, page};
}

// What the outgoing calls of the GTA routes need in a test: portals on
// loopback, an office server of our own, a relay that never sleeps.
void outgoing_on_loopback(browser_test::BrowserApp& app, const test_support::CentralFake& central) {
    // The variables are set first and the configuration reloaded after them. Both tests call this
    // before app.start().
    app.env().set("OUTGOING_ALLOW_LOOPBACK", "1");
    app.env().set("SERVER_URL", central.url());
    app.env().set("RENDER_SERVER_URL", std::nullopt);
    config::reload();
    database::reload_values();
    // History cache, relay state and saved desktop addresses are shared by the whole process. They
    // are emptied so that nothing from an earlier test is found, and the empty list of addresses
    // is what "no desktop registered" rests on.
    server::history_rows::_history_cache_invalidate();
    server::desktop_relay::reset_for_tests();
    server::desktop_relay::_save_companies_desktop_bases(Json::object());
    // The relay gets the real time but a sleep that returns at once, so its waiting costs the test
    // nothing.
    server::desktop_relay::set_clock_for_tests(
        [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); },
        [](double) {});
    // Retries against the portal still wait, but a hundredth of the usual time, which keeps the
    // 503 case short.
    server::gta_portal::set_retry_wait_scale_for_tests(0.01);
}

// Counterpart of outgoing_on_loopback for the state that outlives a test: the retry waits return
// to full length, and the relay and the history cache are emptied. Both tests call it last.
void restore_outgoing() {
    server::gta_portal::set_retry_wait_scale_for_tests(1.0);
    server::desktop_relay::_save_companies_desktop_bases(Json::object());
    server::desktop_relay::reset_for_tests();
    server::history_rows::_history_cache_invalidate();
}

// Saves one cattle record dated today through the store's own entry point, not by writing the
// file. No company is passed, so the test saves PLANTA's configuration first. The counts arrive as
// text and must be numbers, because std::stoi throws on an empty string; "4" and "1" give the
// total "5".
void save_today(const std::string& curral, const std::string& ferro, const std::string& machos,
                const std::string& femeas, const std::string& gta) {
    const int total = std::stoi(machos) + std::stoi(femeas);
    const Json r = {{"DATA", time_utils::format_local("%d/%m/%Y")},
                    {"HORA", "08:10"},
                    {"CURRAL", curral},
                    {"FERRO", ferro},
                    {"ESPÉCIE", "Bovino"},
                    {"MACHOS", machos},
                    {"FÊMEAS", femeas},
                    {"TOTAL", std::to_string(total)},
                    {"MUNICÍPIO (ORIGEM)", "Itabuna - BA"},
                    {"NOME DA FAZENDA", "Fazenda Velha"},
                    {"PROP. (ORIGEM)", "Maria"},
                    {"G.T.A.", gta}};
    ASSERT_TRUE(database::salvar_registro(r).ok) << ferro;
}

// A 12-megapixel camera picture: noise, so that it weighs what a phone's does.
void camera_picture(const fs::path& path) {
    // Starts libvips once per process, on the first call. The other image calls of the desktop
    // test rely on this, so camera_picture has to run before them.
    static const bool started = (VIPS_INIT("tavernil-tests"), true);
    (void)started;
    // 4000 by 3000 is 12 million pixels. Noise hardly compresses, whereas a flat picture of this
    // size would shrink to a small file.
    vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 40.0));
    // The three colour bands are one noise image and two mirrored or turned copies of it. Those
    // operations keep the width and height, which bandjoin needs to line the bands up.
    vips::VImage rgb = noise.bandjoin({noise.rot180().flip(VIPS_DIRECTION_HORIZONTAL), noise.rot180()})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgb.jpegsave(path.string().c_str(), vips::VImage::option()->set("Q", 90));
}

// What was found in a photo folder. The size is that of the last picture visited, so it is
// meaningful only when count is 1.
struct Stored {
    int width = 0, height = 0;
    std::size_t count = 0;
};
Stored stored_photos(const fs::path& folder) {
    Stored s;
    std::error_code ec;
    // With the error code a missing folder gives an empty loop and a count of 0, where the plain
    // form would throw. The caller's count check then reports it.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        ++s.count;
        vips::VImage img = vips::VImage::new_from_file(e.path().string().c_str());
        s.width = img.width();
        s.height = img.height();
        EXPECT_EQ(e.path().extension(), ".jpg");
    }
    return s;
}

}  // namespace

TEST(BrowserRastreabilidade, AYardWorkersGtaPendingRecordsAndPhotosOnTheDesktop) {
    browser_test::BrowserApp app(false);
    test_support::CentralFake central;
    outgoing_on_loopback(app, central);
    ASSERT_TRUE(secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", "tok-planta"}}));
    app.add_company({{"company_id", "PLANTA"}, {"name", "Frigorífico Planta"}});
    // The missing GTA appears in two forms, an empty cell and the text "SEM GTA"; the third record
    // has a number.
    save_today("7", "A1", "4", "1", "");
    save_today("3", "B2", "3", "2", "SEM GTA");
    save_today("5", "C3", "2", "2", "777");
    FakePeer portal(portal_page);
    const fs::path photo = app.env().root() / "camera.jpg";
    camera_picture(photo);
    const fs::path small = app.env().root() / "pequena.jpg";
    // A second, much smaller picture of 640 by 480, already below the 2048 limit that the camera
    // picture exceeds.
    vips::VImage::gaussnoise(640, 480).cast(VIPS_FORMAT_UCHAR).jpegsave(small.string().c_str());
    const auto session = app.app_session("PLANTA", "rastreabilidade");
    ASSERT_TRUE(app.start());

    // The script gets the portal's address and the paths of the files the server works on, so it
    // can compare the app with the disk.
    const Json fixture = {{"mode", "desktop"},
                          {"portal", portal.base()},
                          {"slot", config::get_company_gta_prefill_path("PLANTA").string()},
                          {"records", config::get_csv_path("Bovino", "PLANTA")->string()},
                          {"reports", config::get_company_reports_dir("PLANTA")->string()},
                          {"ocorrencias", config::get_company_ocorrencias_dir("PLANTA").string()},
                          {"photo", photo.string()},
                          {"small", small.string()}};
    const auto r = app.run("rastreabilidade.mjs", {session.session_token, session.session, fixture.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::cout << r.out;

    const fs::path photos = config::get_company_ocorrencias_dir("PLANTA");
    // 4000 by 3000 is scaled by 2048 / 4000 = 0.512, which gives 2048 by 1536 and keeps the
    // proportions.
    const Stored scaled = stored_photos(photos / "745");
    EXPECT_EQ(scaled.count, 1u);
    EXPECT_EQ(scaled.width, 2048) << "the longer side scaled to the limit";
    EXPECT_EQ(scaled.height, 1536);
    // A count of 2 here would mean that the queue sent the same photo twice.
    EXPECT_EQ(stored_photos(photos / "746").count, 1u) << "the queued photo arrives once";
    for (const char* shot :
         {"rastreabilidade-gta-390.png", "rastreabilidade-pendencias-390.png", "rastreabilidade-documentos-390.png",
          "rastreabilidade-fotos-390.png", "rastreabilidade-fotos-offline-390.png", "rastreabilidade-qr-390.png"})
        EXPECT_TRUE(fs::exists(app.shots() / shot)) << shot;
    restore_outgoing();
}

TEST(BrowserRastreabilidade, HostedWithoutADesktopThePrefillWaitsAndTheRecordActionsAreRefused) {
    // The hosted server, with the desktop addresses emptied by outgoing_on_loopback, has no office
    // machine to pass a request on to.
    browser_test::BrowserApp app(true);
    test_support::CentralFake central;
    outgoing_on_loopback(app, central);
    app.add_company({{"company_id", "FRIGO"}, {"name", "Frigorífico Boa Vista"}, {"allowed_apps", "rastreabilidade"}});
    config::ensure_company_dirs("FRIGO");
    // The company's record file as the desktop's upload left it.
    TextTable records({"DATA", "CURRAL", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "G.T.A."});
    // One record with 2 males and 1 female, whose GTA cell holds a dash, not an empty text.
    records.add_named_row(TextTable::NamedCells{{"DATA", time_utils::format_local("%d/%m/%Y")},
                                                {"CURRAL", "2"},
                                                {"FERRO", "D4"},
                                                {"ESPÉCIE", "Bovino"},
                                                {"MACHOS", "2"},
                                                {"FÊMEAS", "1"},
                                                {"TOTAL", "3"},
                                                {"G.T.A.", "-"}});
    ASSERT_TRUE(database::safe_to_csv(records, *config::get_csv_path("Bovino", "FRIGO")).ok);
    FakePeer portal(portal_page);
    const auto session = app.app_session("FRIGO", "rastreabilidade");
    ASSERT_TRUE(app.start());
    // Only the portal and the prefill slot are handed over; this case gives the script no record,
    // report or photo paths.
    const Json fixture = {{"mode", "hosted"},
                          {"portal", portal.base()},
                          {"slot", config::get_company_gta_prefill_path("FRIGO").string()}};
    const auto r = app.run("rastreabilidade.mjs", {session.session_token, session.session, fixture.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(app.shots() / "rastreabilidade-hospedado-390.png"));
    restore_outgoing();
}
