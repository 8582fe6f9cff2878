// The desktop's side of the model store: listing 200 models as the desktop
// does (the hosted server's own routes on loopback, over the tests' stand-in
// of the storage API), installing 10 published models into "ModelosPDF", and
// what a 4000 x 3000 preview costs the UI thread once a worker has decoded and
// scaled it (the worker's share measured beside it).
//
//     QT_QPA_PLATFORM=offscreen build/bin/bench_model_install

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <filesystem>

#include "bench_support.hpp"
#include "core/config/secure_store.hpp"
#include "core/platform/platform.hpp"
#include "models/model_store.hpp"
#include "server/live_server.hpp"
#include "server/services/company_access.hpp"
#include "support/r2_fake.hpp"
#include "ui/shortcuts/model_store_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = model_store;

constexpr int kListed = 200;
constexpr int kInstalled = 10;

struct Hosted {
    test_support::R2Fake fake{"acc", "bkt", "tok", 1000};
    std::unique_ptr<test_server::LiveServer> server;
    Hosted() {
        bench_support::make_bench_env();
        platform::set_env("SERVER_MODE", "1");
        platform::set_env("R2_API_BASE", fake.base());
        platform::set_env("R2_ACCOUNT_ID", "acc");
        platform::set_env("R2_API_TOKEN", "tok");
        platform::set_env("R2_BUCKET_NAME", "bkt");
        config::reload();
        server::company_access::save_company_record({{"company_id", "ACME"}, {"name", "Acme"}});
        const std::string token = server::company_access::generate_company_api_token("ACME");
        secure_store::save_company_config({{"company_id", "ACME"}, {"api_token", token}});
        for (int i = 0; i < kListed; ++i) {
            const std::string key = "Modelo" + std::to_string(1000 + i);
            const std::string meta = Json{{"nome", key}, {"imagem", "fundo.png"}}.dump();
            fake.put("MODELOS/" + key + "/", "");
            fake.put("MODELOS/" + key + "/modelo.json", meta);
            fake.put("MODELOS/" + key + "/fundo.png", std::string(200 * 1024, 'p'));
            fake.put("MODELOS/" + key + "/modelo.py", "def executar(**k):\n    return []\n");
            fake.put("MODELOS/" + key + "/.sha256.json",
                     Json{{"sha256",
                           {{"modelo.json", ms::sha256_hex(meta)},
                            {"fundo.png", ms::sha256_hex(std::string(200 * 1024, 'p'))},
                            {"modelo.py", ms::sha256_hex("def executar(**k):\n    return []\n")}}}}
                         .dump());
        }
        server = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(true)));
        platform::set_env("SERVER_URL", server->url(""));
        config::reload();
    }
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

// The desktop's own listing asks the hosted server; the hosted process lists
// straight from storage, so the desktop's request is made here as the desktop makes it.
void BM_DesktopListing200(benchmark::State& state) {
    auto& h = hosted();
    for (auto _ : state) {
        auto reply = ms::ask_server("/api/desktop/models", 60.0);
        auto j = reply.json();
        if (reply.status != 200 || !j || (*j)["models"].size() != static_cast<std::size_t>(kListed))
            state.SkipWithError("not every model was listed");
        benchmark::DoNotOptimize(j);
    }
    (void)h;
}
BENCHMARK(BM_DesktopListing200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Install10(benchmark::State& state) {
    auto& h = hosted();
    (void)h;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(ms::local_models_dir(), ec);
        state.ResumeTiming();
        for (int i = 0; i < kInstalled; ++i) {
            auto r = ms::download_model("Modelo" + std::to_string(1000 + i), std::nullopt, std::string("ACME"));
            if (!r.ok) state.SkipWithError(r.message.c_str());
        }
    }
}
BENCHMARK(BM_Install10)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string big_jpeg() {
    QImage img(4000, 3000, QImage::Format_RGB888);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); x += 7) img.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG", 85);
    return bytes.toStdString();
}

const std::string& preview_bytes() {
    static const std::string bytes = big_jpeg();
    return bytes;
}

// The worker's share: decoding the 4000 x 3000 picture and scaling it to 400 x 300.
void BM_PreviewWorker4000x3000(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        QImage image = ui::preparar_preview(preview_bytes(), error);
        if (image.size() != QSize(400, 300)) state.SkipWithError("not scaled");
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_PreviewWorker4000x3000)->Unit(benchmark::kMillisecond);

// What the UI thread does with the result: a pixmap shown in the label.
void BM_PreviewUiThread4000x3000(benchmark::State& state) {
    std::string error;
    const QImage image = ui::preparar_preview(preview_bytes(), error);
    QLabel label;
    for (auto _ : state) {
        label.setPixmap(QPixmap::fromImage(image));
        benchmark::DoNotOptimize(label.pixmap());
    }
}
BENCHMARK(BM_PreviewUiThread4000x3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
