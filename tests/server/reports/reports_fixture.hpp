#pragma once
// A company's reports folder on a desktop or on the hosted server, with a
// real server on loopback and helpers to lay out day folders and documents
// with chosen modification times.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "../floor/floor_fixture.hpp"
#include "core/config/config.hpp"
#include "core/text/json_utils.hpp"
#include "server/services/company_access.hpp"

namespace reports_test {

namespace fs = std::filesystem;

class Reports : public floor_test::Floor {
protected:
    explicit Reports(bool hosted = false) : Floor(hosted) {
        if (hosted) {
            server::company_access::forget_registry_cache();
            server::company_access::save_company_record({{"company_id", "A"}, {"name", "A"}});
            const auto token = server::company_access::generate_company_api_token("A");
            config::ensure_company_dirs("A");
            speak_for("A", token);
            base = *config::get_company_reports_dir(std::string("A"));
        } else {
            base = *config::get_company_reports_dir();
        }
        fs::create_directories(base);
    }
    ~Reports() override { server::company_access::forget_registry_cache(); }

    // A file below the base, `age` seconds old (older files sort later).
    fs::path put(const std::string& relative, const std::string& content = "x", int age = 100) {
        const fs::path p = base / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        touch(p, age);
        return p;
    }
    fs::path dir(const std::string& relative, int age = 100) {
        const fs::path p = base / relative;
        fs::create_directories(p);
        touch(p, age);
        return p;
    }
    static void touch(const fs::path& p, int age) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    static Json body(const test_support::HttpResult& r) { return Json::parse(r.body, nullptr, false); }

    fs::path base;
};

}  // namespace reports_test
