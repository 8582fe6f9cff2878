// The desktop's occurrence photo sync against the hosted server itself: its
// real "/api/ocorrencia/todas" and photo routes on loopback, behind the
// company guard, with photos saved the way the upload route saves them.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <filesystem>

#include "core/config/config.hpp"
#include "server/live_server.hpp"
#include "server/services/company_access.hpp"
#include "server/services/reports/ocorrencias.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"
#include "ui/documents/rh_ocorrencias.hpp"

namespace {

namespace fs = std::filesystem;
namespace oc = server::reports::ocorrencias;

// Like a plain photo maker, but the caller picks the format, so a test can store PNG bytes or give
// a file an extension that does not match its contents.
std::string image(const char* format, QColor cor) {
    QImage img(24, 16, QImage::Format_RGB888);
    img.fill(cor);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return bytes.toStdString();
}

class OcorrenciasDoServidor : public ::testing::Test {
protected:
    OcorrenciasDoServidor() {
        // The mode has to be in the environment before the two reloads that pick it up. The record
        // of company A is then saved before a token is generated for it.
        env.set("SERVER_MODE", "1");
        config::reload();
        database::reload_values();
        server::company_access::forget_registry_cache();
        server::company_access::save_company_record({{"company_id", "A"}, {"name", "Empresa A"}});
        token = server::company_access::generate_company_api_token("A");
        config::ensure_company_dirs("A");
    }
    ~OcorrenciasDoServidor() override {
        // Drops what this test left in the registry cache, so a later test in the same process
        // does not meet company A.
        server::company_access::forget_registry_cache();
        config::reload();
        database::reload_values();
    }

    // What the desktop paired with A uses to reach the server.
    ui::OcorrenciasContexto contexto(const test_server::LiveServer& srv, const std::string& with_token) const {
        ui::OcorrenciasContexto c;
        // Kept apart from the server's own folders, although both lie under the same test root, so
        // a photo found here must have come over HTTP.
        c.dir = env.root() / "desktop" / "OCORRENCIAS";
        c.base = srv.url("");
        c.company_id = "A";
        c.headers.emplace_back("X-API-Token", with_token);
        return c;
    }

    test_support::TestEnv env;
    std::string token;
};

TEST_F(OcorrenciasDoServidor, TheSyncBringsEveryPhotoTodasListsAndOnlyThose) {
    const std::string red = image("JPG", Qt::red), blue = image("PNG", Qt::blue);
    // The folder names are normalised on saving: "745.0" ends up in "745" and " 12 A " in "12_A",
    // as the paths checked below show. The returned filename is used later, since the stored name
    // is save_photo's to choose.
    const auto a = oc::save_photo("745.0", "a.jpg", red, std::string("A"));
    const auto b = oc::save_photo(" 12 A ", "b.PNG", blue, std::string("A"));
    const fs::path notes = config::get_company_ocorrencias_dir(std::string("A")) / "999";
    fs::create_directories(notes);
    test_support::write_file(notes / "notas.txt", "não é foto");
    test_server::LiveServer srv(server::build_app(test_server::options(true)));
    ASSERT_TRUE(srv.ready());

    // This has to run before the good pull. Both contexts share one folder, and its absence proves
    // that a refused sync creates nothing.
    const auto refused = contexto(srv, "errado");
    EXPECT_EQ(ui::pull_todas_ocorrencias(refused), 0) << "the guard answers a wrong token";
    EXPECT_FALSE(fs::exists(refused.dir));

    const auto ctx = contexto(srv, token);
    EXPECT_EQ(ui::pull_todas_ocorrencias(ctx), 2);
    EXPECT_EQ(test_support::read_file(ctx.dir / "745" / a.filename), red);
    EXPECT_EQ(test_support::read_file(ctx.dir / "12_A" / b.filename), blue);
    EXPECT_FALSE(fs::exists(ctx.dir / "999")) << "a folder without photos is not listed";
    EXPECT_EQ(ui::pull_todas_ocorrencias(ctx), 0) << "what is here is not fetched again";

    // JPEG bytes under a .webp name are still accepted. The photo is added while the server runs
    // and is found without a restart; the count is 1 because the brand's first photo is already on
    // the desktop.
    const auto c = oc::save_photo("745", "c.webp", image("JPG", Qt::green), std::string("A"));
    EXPECT_EQ(ui::_pull_ocorrencias_ferro(ctx, "745"), 1) << "one brand's photos before a sheet";
    EXPECT_TRUE(fs::exists(ctx.dir / "745" / c.filename));
}

}  // namespace
