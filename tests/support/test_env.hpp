#pragma once
// An isolated set of folders for a test: HOME, the XDG folders, LOCALAPPDATA
// and the program folder all point into one temporary folder, removed at the
// end, and the shipped files come from the test process's own copy of the
// build's untouched "shipped" folder. Nothing a test does reaches the real
// user's folders, and nothing a run of the program left beside the executable
// reaches a test.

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
    // The shipped files: this test process's own copy of the build's untouched
    // "shipped" folder (never the executable's folder).
    fs::path resource_dir() const;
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
