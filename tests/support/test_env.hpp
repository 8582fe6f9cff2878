#pragma once
// An isolated set of folders for a test: HOME, the XDG folders, LOCALAPPDATA and
// the program folder all point into one temporary folder, removed at the end.
// Nothing a test does reaches the real user's folders.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path local_app_data() const { return root_ / "localappdata"; }
    fs::path app_dir() const { return root_ / "app"; }  // the program folder
    fs::path desktop_data() const { return home() / "Desktop" / "DADOS DO CURRAL"; }

    // Sets a variable for the lifetime of this object (restored afterwards).
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary folder (mkdtemp under $TMPDIR or /tmp).
fs::path make_temp_dir(const std::string& prefix = "tavernil-test-");

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

// Names in `folder` of the atomic writer's temporaries ("….tmp") left behind.
std::vector<std::string> temporaries_in(const fs::path& folder);

}  // namespace test_support
