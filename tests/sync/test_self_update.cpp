// The update download and hand-over against a loopback release server and real
// ZIP files: the kind of a release, the archive rules, the package search, the
// batch texts, the streamed download and the digest that must match before
// anything runs.

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/net/relay_signature.hpp"
#include "support/loopback_http.hpp"
#include "support/test_env.hpp"
#include "sync/self_update.hpp"

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace su = self_update;

namespace {

// Binary mode keeps the bytes unchanged for digests and comparisons. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipEntry {
    // Stored in the archive exactly as given, so a test can use names with parent parts, drive
    // letters or backslashes that no real folder would produce.
    std::string name;
    std::string data;
    unsigned mode = 0100644;  // unix mode; 0120777 makes a link
};

// A ZIP written by libzip itself.
std::string make_zip(const fs::path& dir, const std::vector<ZipEntry>& entries) {
    const fs::path p = dir / "release.zip";
    fs::create_directories(dir);
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& e : entries) {
        // The final 0 tells libzip not to take ownership of the buffer. It reads the data only in
        // zip_close, so the entries must stay alive until then; the caller's vector does.
        zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
        // For Unix entries the file mode sits in the upper 16 bits of the external attributes,
        // hence the shift. With a link mode, the entry's data is the link's target.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.mode << 16);
    }
    // The archive is written to disk here, so reading it back has to come after this call.
    zip_close(z);
    const std::string bytes = read_all(p);
    fs::remove(p);
    return bytes;
}

struct Release {
    // Declared first because tmp and install are built from its root, and members are initialised
    // in order of declaration.
    TestEnv env;
    fs::path tmp = env.root() / "tmp";
    fs::path install = env.root() / "Tavernil";
    Release() {
        fs::create_directories(tmp);
        // Without this setting the downloader refuses the plain http address of the loopback
        // server.
        env.set("OUTGOING_ALLOW_LOOPBACK", "1");
        // The old content lets a test check later that the installed executable was not touched.
        write_file(install / "Tavernil.exe", "velho");
    }
    su::UpdateRequest request(const std::string& url, const std::string& body) const {
        su::UpdateRequest r;
        r.url = url;
        // The digest is taken from the body the server will send, so a request passes the check
        // unless a test overwrites this field.
        r.expected_sha256 = relay_signature::sha256_hex(body);
        r.exe = install / "Tavernil.exe";
        // Fixed numbers make the working names predictable: the download is
        // qzv_download_4242_1700000000.bin and the extraction folder is qzv_update_1700000000,
        // both under tmp.
        r.context = {tmp, 4242, 1700000000};
        r.windows = false;
        return r;
    }
    // What the package's executable wrote when it ran as the watcher.
    fs::path marker() const { return env.root() / "watcher_args.txt"; }
    // A shell script packed under the executable's name: the kernel goes by its first line and not
    // by the .exe ending, provided the entry is stored with mode 0100755. It writes its arguments
    // to the marker, joined by single spaces and ended by a line break.
    std::string watcher_script() const { return "#!/bin/sh\necho \"$@\" > '" + marker().string() + "'\n"; }
    std::string wait_marker() const {
        // Waits at most 300 times 10 ms, about three seconds. If the script never ran, the result
        // is an empty string and the comparison in the test fails.
        for (int i = 0; i < 300 && !fs::exists(marker()); ++i) std::this_thread::sleep_for(10ms);
        // The shell creates the marker before echo fills it, so existence alone does not mean the
        // text is there.
        std::this_thread::sleep_for(50ms);
        return read_all(marker());
    }
};

// A release server answering every GET with one reply, recording the User-Agent.
struct ReleaseServer {
    std::mutex m;
    std::string agent;
    RawReply reply;
    // Declared last so that the mutex, the agent and the reply exist before the server can call
    // the handler, and are destroyed only after the server has stopped.
    LoopbackHttpServer server{[this](const RawRequest& q) {
        std::lock_guard lock(m);
        agent = q.header("user-agent");
        return reply;
    }};
    explicit ReleaseServer(RawReply r) : reply(std::move(r)) {}
    std::string url(const std::string& name) const { return server.base() + "/releases/" + name; }
};

RawReply bytes_reply(std::string body) {
    RawReply r;
    r.body = std::move(body);
    r.content_type = "application/octet-stream";
    return r;
}

}  // namespace

TEST(SelfUpdateKind, DecidedByBytesAddressNameAndHeader) {
    struct Case {
        const char* what;
        std::string head, url, installer_name;
        bool header;
        su::Kind kind;
    };
    const std::vector<Case> cases{
        {"PK bytes under an .exe address", "PK\x03\x04", "https://x/app.exe", "", false, su::Kind::zip},
        {".ZIP address with exe bytes", "MZ\x90", "https://x/PACOTE.ZIP", "", false, su::Kind::zip},
        {"setup in the last segment before a query", "MZ", "https://x/d/app-setup.exe?x=1", "", false,
         su::Kind::installer},
        {"the installer header", "MZ", "https://x/app.exe", "", true, su::Kind::installer},
        {"installer_name in capitals", "MZ", "https://x/app.exe", "X.EXE", false, su::Kind::installer},
        {"a folder named setup is not the file", "MZ", "https://x/setup/app.exe", "", false, su::Kind::single},
        {"anything else", "MZ", "https://x/Tavernil.exe", "notas.txt", false, su::Kind::single},
    };
    for (const auto& c : cases) EXPECT_EQ(su::detect_kind(c.head, c.url, c.installer_name, c.header), c.kind) << c.what;
}

TEST(SelfUpdateZip, UnsafeEntriesRefuseTheArchiveAndNothingLandsOutside) {
    TestEnv env;
    struct Case {
        const char* what;
        ZipEntry bad;
    };
    const std::vector<Case> cases{
        {"parent part", {"../a", "fora"}},     {"parent part deeper", {"pkg/../../a", "fora"}},
        {"absolute name", {"/tmp/a", "fora"}}, {"drive letter", {"C:/a", "fora"}},
        {"backslash", {"pkg\\..\\a", "fora"}}, {"link", {"pkg/link", "/etc/passwd", 0120777}},
    };
    for (const auto& c : cases) {
        const fs::path work = env.root() / "w";
        // Each case starts from an empty folder, so a file that escaped in one round cannot be
        // blamed on another.
        fs::remove_all(work);
        // A harmless entry precedes the bad one. The output folder must still be absent
        // afterwards, so a refusal leaves no partly extracted package.
        write_file(work / "z.zip", make_zip(work / "src", {{"pkg/ok.txt", "ok"}, c.bad}));
        // The target lies two levels down, so that a climbing name would land inside the test's
        // folder where it can be noticed: "../a" from out/x would become out/a.
        const auto r = su::extract_zip(work / "z.zip", work / "out" / "x");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(fs::exists(work / "out" / "x")) << c.what;
        EXPECT_FALSE(fs::exists(work / "out" / "a")) << c.what;
        EXPECT_FALSE(fs::exists(work / "a")) << c.what;
    }
}

TEST(SelfUpdateZip, CapsCountRealBytesAndEntries) {
    TestEnv env;
    const std::string big(300000, 'a');  // compresses to almost nothing
    write_file(env.root() / "z.zip", make_zip(env.root() / "src", {{"a.bin", big}, {"b.bin", big}}));
    // Each entry of 300000 bytes fits under the cap alone; only their sum of 600000 exceeds it.
    // The archive itself is tiny, so the limit must be counted on unpacked bytes and across
    // entries.
    EXPECT_FALSE(su::extract_zip(env.root() / "z.zip", env.root() / "o1", {.max_bytes = 500000}).ok);
    EXPECT_FALSE(su::extract_zip(env.root() / "z.zip", env.root() / "o2", {.max_entries = 1}).ok);
    // The same archive with the default limits, proving that the two refusals came from the caps
    // and not from a damaged file.
    ASSERT_TRUE(su::extract_zip(env.root() / "z.zip", env.root() / "o3").ok);
    EXPECT_EQ(read_all(env.root() / "o3" / "b.bin"), big);
}

TEST(SelfUpdateSearch, PackageAndInstallerInTheExtractionFolder) {
    TestEnv env;
    const fs::path root = env.root() / "x";
    // Two packages qualify: the one named like the executable wins, though it lies deeper.
    write_file(root / "build" / "outro" / "Outro.exe", "exe");
    write_file(root / "build" / "outro" / "_internal" / "base.zip", "r");
    write_file(root / "build" / "Tavernil" / "Tavernil.exe", "exe");
    EXPECT_EQ(su::_find_extracted_app_dir(root, "Tavernil.exe"), root / "build" / "Tavernil");
    // Searching from inside a package returns the starting folder itself, and the executable there
    // has another name, so the given name is a preference and not a condition.
    EXPECT_EQ(su::_find_extracted_app_dir(root / "build" / "outro", "Tavernil.exe"), root / "build" / "outro");
    // A folder that does not exist gives no result instead of throwing.
    EXPECT_FALSE(su::_find_extracted_app_dir(env.root() / "vazio", "Tavernil.exe"));

    const fs::path inst = env.root() / "i";
    // The ending in capitals checks that .exe is matched without regard to case.
    write_file(inst / "a" / "ferramenta.EXE", "x");
    EXPECT_EQ(su::_find_installer_in_dir(inst), inst / "a" / "ferramenta.EXE");  // the only one
    write_file(inst / "outra.exe", "x");
    EXPECT_FALSE(su::_find_installer_in_dir(inst));  // two, none named like an installer
    // A name that says installer settles the tie, even though this file lies deeper than
    // outra.exe.
    write_file(inst / "b" / "Tavernil_Instalador.exe", "x");
    EXPECT_EQ(su::_find_installer_in_dir(inst), inst / "b" / "Tavernil_Instalador.exe");
}

TEST(SelfUpdateBatch, SingleExecutableAndOneFolderTexts) {
    TestEnv env;
    // The folder name contains a percent sign, which a batch file would read as the start of a
    // variable. The texts below therefore expect it doubled, "100%%".
    const auto single = su::_build_single_exe_bat("C:\\App 100%\\Tavernil.exe", "C:\\Temp\\QZV_update_new_1_2.exe");
    ASSERT_TRUE(single.ok);
    const std::string& s = single.text;
    const auto at = [&](const std::string& piece) { return s.find(piece); };
    EXPECT_NE(at("ping -n 3 127.0.0.1"), std::string::npos);
    // The sequence matters: ping serves as a pause so the running program can close, then the new
    // file is copied over it, the program is started, and only then is the downloaded copy
    // deleted.
    EXPECT_LT(at("ping -n 3"), at("copy /Y \"C:\\Temp\\QZV_update_new_1_2.exe\" \"C:\\App 100%%\\Tavernil.exe\""));
    EXPECT_LT(at("copy /Y"), at("start \"\" \"C:\\App 100%%\\Tavernil.exe\""));
    EXPECT_LT(at("start \"\""), at("del /F /Q \"C:\\Temp\\QZV_update_new_1_2.exe\""));
    // "%~f0" is the batch file's own full path, so the script removes itself.
    EXPECT_NE(at("del /F /Q \"%~f0\""), std::string::npos);

    const fs::path pkg = env.root() / "qzv_update_1" / "Tavernil";
    write_file(pkg / "Tavernil.exe", "novo");
    write_file(pkg / "version.txt", "2.0");
    write_file(pkg / "_internal" / "platforms" / "qwindows.dll", "p");
    const fs::path dir = env.root() / "Tavernil";
    const auto lines = su::_onedir_sidecar_copy_lines(dir, "Tavernil.exe", pkg);
    // The package also holds the executable and an _internal folder, but only version.txt gives a
    // line; the other two are not sidecar files. The size is asserted first because the next check
    // indexes the list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "copy /Y \"" + (pkg / "version.txt").string() + "\" \"" + (dir / "version.txt").string() +
                            "\" >nul 2>&1");
    const auto onedir = su::_build_onedir_bat(dir, "Tavernil.exe", pkg, env.root() / "qzv_update_1");
    ASSERT_TRUE(onedir.ok);
    const std::string& o = onedir.text;
    // The script looks for the program by image name and gives up after 40 rounds, with a forced
    // taskkill in the text as well, so a program that will not close cannot hold the update
    // forever.
    EXPECT_NE(o.find("tasklist /FI \"IMAGENAME eq Tavernil.exe\""), std::string::npos);
    EXPECT_NE(o.find("if %WAIT% GEQ 40 goto app_gone"), std::string::npos);
    EXPECT_NE(o.find("taskkill /IM \"Tavernil.exe\" /F"), std::string::npos);
    EXPECT_NE(o.find((dir / "_internal" / "platforms" / "*").string()), std::string::npos);
    // The Qt platform files come before the sidecar files and the restart comes last, so the
    // program does not start on a half-copied folder.
    EXPECT_LT(o.find("platforms"), o.find(lines[0]));
    EXPECT_LT(o.find(lines[0]), o.find("start \"\""));

    // A double quote inside a path would end the quoted argument of the copy command. The builder
    // refuses such a path with an error and does not try to escape it.
    const auto refused = su::_build_single_exe_bat("C:\\A\"&calc\\Tavernil.exe", "C:\\T\\n.exe");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("Caminho inválido"), std::string::npos);
}

TEST(SelfUpdateDownload, StreamsWithProgressOnlyWhenTheLengthIsKnown) {
    Release rel;
    const std::string body(1 << 20, 'x');
    for (bool with_length : {true, false}) {
        RawReply reply = bytes_reply(body);
        reply.no_length = !with_length;
        // The server sends 64 KiB pieces with a short pause, so the body arrives gradually and
        // progress has steps to report.
        reply.slow_piece = 1 << 16;
        reply.slow_pause_ms = 1;
        ReleaseServer srv(reply);
        std::vector<int> percents;
        const auto d = su::download(srv.url("Tavernil.exe"), rel.tmp / "d.bin",
                                    [&](double, int p) { percents.push_back(p); }, {.chunk_bytes = 131072});
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.sha256, relay_signature::sha256_hex(body));
        EXPECT_EQ(read_all(rel.tmp / "d.bin"), body);
        EXPECT_EQ(srv.agent, "Tavernil-Updater");
        if (with_length) {
            ASSERT_FALSE(percents.empty());
            EXPECT_NE(std::find_if(percents.begin(), percents.end(), [](int p) { return p >= 45 && p <= 55; }),
                      percents.end());
            EXPECT_EQ(percents.back(), 100);
        } else {
            // Without a Content-Length there is no total to divide by, so the callback is not
            // called at all, not even with 100 at the end.
            EXPECT_TRUE(percents.empty());  // the line stays at 0%
        }
    }
}

TEST(SelfUpdateDownload, FailuresAsTexts) {
    Release rel;
    {
        ReleaseServer srv(bytes_reply(""));
        // An empty body is an error even with a success status, because there would be nothing to
        // run.
        EXPECT_EQ(su::download(srv.url("a.exe"), rel.tmp / "d.bin").error, "Instalador vazio");
    }
    {
        RawReply cut = bytes_reply(std::string(200000, 'x'));
        // The connection ends after 1000 of the 200000 announced bytes. The partial file must be
        // removed, so that nothing later takes it for a complete download.
        cut.cut_after = 1000;
        ReleaseServer srv(cut);
        const auto d = su::download(srv.url("a.exe"), rel.tmp / "d.bin");
        EXPECT_FALSE(d.ok);
        EXPECT_FALSE(fs::exists(rel.tmp / "d.bin"));
    }
    {
        RawReply slow = bytes_reply(std::string(200000, 'x'));
        // 200 pieces with 20 ms between them take about four seconds, far beyond the 300 ms limit
        // set below. Data keeps arriving all the while, so it is the total time that stops the
        // download, not an idle connection.
        slow.slow_piece = 1000;
        slow.slow_pause_ms = 20;
        ReleaseServer srv(slow);
        const auto d = su::download(srv.url("a.exe"), rel.tmp / "d.bin", {}, {.total = 300ms});
        // The message is a fixed text and names 15 minutes even when a test shortens the limit.
        EXPECT_EQ(d.error, "O download excedeu o tempo limite (15 minutos).");
    }
    {
        RawReply missing = bytes_reply("não há");
        missing.status = 404;
        ReleaseServer srv(missing);
        EXPECT_FALSE(su::download(srv.url("a.exe"), rel.tmp / "d.bin").ok);
    }
    ReleaseServer srv(bytes_reply("MZ"));
    // Removes the exception made in Release, so the plain http address is no longer accepted. The
    // empty agent below shows that the server was not even asked.
    rel.env.set("OUTGOING_ALLOW_LOOPBACK", std::nullopt);
    EXPECT_EQ(su::download(srv.url("a.exe"), rel.tmp / "d.bin").error, su::kHttpsOnlyText);
    EXPECT_TRUE(srv.agent.empty());
}

TEST(SelfUpdateRun, MismatchedDigestRunsNothing) {
    Release rel;
    const std::string zip = make_zip(rel.tmp / "src", {{"Tavernil/Tavernil.exe", rel.watcher_script(), 0100755}});
    ReleaseServer srv(bytes_reply(zip));
    // An empty published digest must be refused just like a wrong one of the right length; a
    // release without a digest does not skip the check.
    for (const std::string& published : std::vector<std::string>{"", std::string(64, 'a')}) {
        auto req = rel.request(srv.url("pacote.zip"), zip);
        req.expected_sha256 = published;
        const auto out = su::run_update(req);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "Atualização recusada: o arquivo baixado não confere com a versão publicada.");
    }
    // The watcher would run as a separate process, so it gets time to leave its marker before its
    // absence is taken as proof.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(rel.marker()));
    EXPECT_FALSE(fs::exists(rel.tmp / "qzv_update_1700000000"));
    EXPECT_FALSE(fs::exists(rel.tmp / "qzv_download_4242_1700000000.bin"));
}

TEST(SelfUpdateRun, ZipPackageStartsTheWatcherWithFourValues) {
    Release rel;
    // The package and an installer: the package wins.
    const std::string zip = make_zip(rel.tmp / "src", {{"Tavernil/Tavernil.exe", rel.watcher_script(), 0100755},
                                                       {"Tavernil/_internal/platforms/qxcb.so", "p"},
                                                       {"Tavernil/version.txt", "2.0"},
                                                       {"Tavernil_Setup.exe", "MZ"}});
    ReleaseServer srv(bytes_reply(zip));
    bool installing = false;
    const auto out =
        su::run_update(rel.request(srv.url("download?id=7"), zip), {.installing = [&] { installing = true; }});
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.route, "watcher");
    EXPECT_FALSE(out.powershell);
    EXPECT_TRUE(installing);
    // The extraction folder is kept after the run because the watcher is started from it and
    // copies out of it; only the downloaded archive is removed.
    const fs::path pkg = rel.tmp / "qzv_update_1700000000" / "Tavernil";
    EXPECT_EQ(rel.wait_marker(),
              "--qzv-update-watcher " + rel.install.string() + " Tavernil.exe " + pkg.string() + " 4242\n");
    EXPECT_EQ(read_all(pkg / "version.txt"), "2.0");
    EXPECT_FALSE(fs::exists(rel.tmp / "qzv_download_4242_1700000000.bin"));
}

TEST(SelfUpdateRun, RoutesThatCannotRunHere) {
    Release rel;
    struct Case {
        const char* what;
        std::string body, name, error;
    };
    // The first archive holds two executables, neither named like an installer, so the search
    // cannot choose one and the archive is invalid. The other three are recognised correctly, but
    // their routes need Windows and the request says windows is false.
    const std::vector<Case> cases{
        {"ZIP with neither package nor installer",
         make_zip(rel.tmp / "s1", {{"leia.txt", "x"}, {"a.exe", "MZ"}, {"b.exe", "MZ"}}), "pacote.zip",
         "ZIP inválido: não encontrou executável nem instalador"},
        {"ZIP with only an installer", make_zip(rel.tmp / "s2", {{"Tavernil_Setup.exe", "MZ"}}), "pacote.zip",
         su::kWindowsOnlyText},
        {"a single executable", "MZ\x90\x00 novo", "Tavernil.exe", su::kWindowsOnlyText},
        {"an installer", "MZ\x90\x00 setup", "Tavernil-setup.exe", su::kWindowsOnlyText},
    };
    for (const auto& c : cases) {
        ReleaseServer srv(bytes_reply(c.body));
        // The digest is computed from the same body, so every case gets past that check and fails
        // at its route.
        const auto out = su::run_update(rel.request(srv.url(c.name), c.body));
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.error, c.error) << c.what;
        // Unlike the watcher route, a failed run has no further use for the extracted files, so
        // both the folder and the download must be gone.
        EXPECT_FALSE(fs::exists(rel.tmp / "qzv_update_1700000000")) << c.what;
        EXPECT_FALSE(fs::exists(rel.tmp / "qzv_download_4242_1700000000.bin")) << c.what;
    }
    // After all four failures the installed program still has its old content.
    EXPECT_EQ(read_all(rel.install / "Tavernil.exe"), "velho");
}
