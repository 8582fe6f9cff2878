#include "support/test_env.hpp"

#include <unistd.h>

#include "core/platform/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

fs::path make_temp_dir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(templ);
}

namespace {

const fs::path* process_resources_dir = nullptr;
pid_t process_resources_owner = 0;

// The test process's own copy of the shipped files, made at its first
// environment and removed when it ends. One per process, not per environment:
// the program keeps folders it found among them (the web server's static and
// template folders) for its lifetime, as it may, since they never move.
const fs::path& process_resources() {
    // Never destroyed: the removal at exit still reads it.
    static const fs::path* dir = [] {
        auto* d = new fs::path(make_temp_dir("tavernil-recursos-"));
        std::error_code ec;
        fs::copy(TAVERNIL_SHIPPED_COPY, *d, fs::copy_options::recursive, ec);
        if (ec) throw std::runtime_error(std::string("cópia de ") + TAVERNIL_SHIPPED_COPY + ": " + ec.message());
        process_resources_dir = d;
        process_resources_owner = ::getpid();
        // Only by the process that made it: a test's forked child that ends
        // with exit() runs this handler too, and must not take the copy away
        // from the tests still to run in its parent.
        std::atexit([] {
            if (::getpid() != process_resources_owner) return;
            std::error_code ignored;
            fs::remove_all(*process_resources_dir, ignored);
        });
        return d;
    }();
    return *dir;
}

}  // namespace

fs::path TestEnv::resource_dir() const { return process_resources(); }

TestEnv::TestEnv() : root_(make_temp_dir()) {
    fs::create_directories(home());
    fs::create_directories(local_app_data());
    fs::create_directories(app_dir());
    set("HOME", home().string());
    set("XDG_DATA_HOME", (root_ / "xdg-data").string());
    set("XDG_CONFIG_HOME", (root_ / "xdg-config").string());
    set("XDG_CACHE_HOME", (root_ / "xdg-cache").string());
    set("LOCALAPPDATA", local_app_data().string());
    set("TAVERNIL_APP_DIR", app_dir().string());
    set("TAVERNIL_RESOURCE_DIR", resource_dir().string());
    set("SERVER_MODE", "");
    // The hosted server of a test is a loopback address nobody listens on
    // (connections are refused at once), unless the test starts a fake there:
    // the desktop's polls never reach the real one.
    if (!platform::get_env("SERVER_URL")) set("SERVER_URL", "http://127.0.0.1:9");
    // Likewise the public IP echo of the remote-access dialog.
    if (!platform::get_env("PUBLIC_IP_ECHO_URL")) set("PUBLIC_IP_ECHO_URL", "http://127.0.0.1:9");
}

TestEnv::~TestEnv() {
    for (auto& [name, value] : saved_) {
        if (value) platform::set_env(name, *value);
        else platform::unset_env(name);
    }
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(ec), ec);
    fs::remove_all(root_, ec);
}

void TestEnv::set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) platform::set_env(name, *value);
    else platform::unset_env(name);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

}  // namespace test_support
