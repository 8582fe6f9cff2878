#pragma once
// A temporary program folder with a "ModelosPDF" folder into which tests write
// model packages, and the two ways a package is trusted: an entry of the
// program's manifest or a download record in its marker.

#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "models/model_execution.hpp"
#include "models/model_store.hpp"
#include "support/test_env.hpp"

namespace model_tests {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

class ModelFolder {
public:
    ModelFolder() { logging_config::configure_logging("Tavernil", "INFO", true, false); }

    test_support::TestEnv env;

    fs::path models() const { return env.app_dir() / "ModelosPDF"; }
    fs::path model(const std::string& key) const { return models() / key; }

    fs::path add(const std::string& key, const Files& files) const {
        fs::create_directories(model(key));
        for (const auto& [name, content] : files) test_support::write_file(model(key) / name, content);
        return model(key);
    }

    static model_store::FileDigests digests(const Files& files) {
        model_store::FileDigests out;
        for (const auto& [name, content] : files) out[name] = model_store::sha256_hex(content);
        return out;
    }

    // Adds the package and lists it in the program's manifest.
    fs::path add_shipped(const std::string& key, const Files& files) {
        fs::path dir = add(key, files);
        Json entry = Json::object();
        for (const auto& [name, hex] : digests(files)) entry[name] = hex;
        manifest_[key] = entry;
        json_utils::atomic_write_text(env.app_dir() / "modelos_manifest.json", manifest_.dump(2));
        return dir;
    }

    // A program manifest of its own that lists nothing, in place of the one
    // built beside the tests (which covers the shipped models' keys).
    void without_shipped_manifest() {
        json_utils::atomic_write_text(env.app_dir() / "modelos_manifest.json", manifest_.dump(2));
    }

    // Adds the package as the store installs it: with a download record.
    fs::path add_downloaded(const std::string& key, const Files& files) const {
        fs::path dir = add(key, files);
        auto r = model_store::write_download_record(dir, digests(files));
        if (!r.ok) throw std::runtime_error(r.message);
        return dir;
    }

    std::string log_text() const {
        return test_support::read_file(env.local_app_data() / "Tavernil" / "logs" / "tavernil.log");
    }

private:
    Json manifest_ = Json::object();
};

// A model run on a worker thread, as every caller runs it.
inline model_store::ModelRunResult run_on_worker(const std::string& key, const model_store::ModelRunInput& in = {}) {
    return std::async(std::launch::async, [&] { return model_store::execute_model(key, in); }).get();
}

}  // namespace model_tests
