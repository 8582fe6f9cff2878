/*
 * Writes record CSV files to disk, queries the feed over them and parses its reply, so a test can
 * compare the brands it wrote with those that come back. A test picks desktop() or hosted(), fills
 * the path from record_file() using write_csv() and rows_of(), then reads through rows() and
 * brands(). The mode comes first because it changes the configuration the paths are asked from.
 */
#pragma once
// Shared pieces of the record-feed tests: a day fixed at 15/12/2026, store
// files written as the desktop writes them, and the reset of every cache the
// feed keeps.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "server/services/company_access.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/services/floor/data_feed.hpp"
#include "server/services/floor/floor_common.hpp"
#include "support/test_env.hpp"

namespace feed_test {

namespace fs = std::filesystem;
namespace fl = server::floor;
namespace feed = server::floor::data_feed;

// Ten in the morning, local time: months count from 0, so 11 is December, and tm_isdst = -1 leaves
// daylight saving for mktime to work out.
inline fl::Clock::time_point fixed_day() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_isdst = -1;
    return fl::Clock::from_time_t(std::mktime(&tm));
}

// rows_of() fills its cells by position in this order, so a column moved here must move there too.
inline const std::vector<std::string> kRecordColumns = {"DATA", "FERRO", "ESPÉCIE", "MACHOS", "NOME DA FAZENDA"};

// A CSV file of these rows (CR LF, cells quoted where the store quotes them).
inline void write_csv(const fs::path& path, const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows) {
    auto line = [](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) out += ",";
            const std::string& c = cells[i];
            if (c.find_first_of(",\"\r\n") == std::string::npos) {
                out += c;
                continue;
            }
            out += "\"";
            // Inner quotes are doubled, so the cell A"1 is written as "A""1".
            for (char ch : c) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            out += "\"";
        }
        return out + "\r\n";
    };
    std::string text = line(header);
    for (const auto& r : rows) text += line(r);
    fs::create_directories(path.parent_path());
    test_support::write_file(path, text);
}

// `n` cattle rows of a day, brands "<prefix>0", "<prefix>1", ...
inline std::vector<std::vector<std::string>> rows_of(int n, const std::string& date, const std::string& prefix,
                                                     const std::string& species = "Bovino") {
    std::vector<std::vector<std::string>> rows;
    // With n = 0 the list is empty, and write_csv() then leaves a file holding just the header.
    for (int i = 0; i < n; ++i) rows.push_back({date, prefix + std::to_string(i), species, "3", "Fazenda Boa Vista"});
    return rows;
}

// The brands of an answer's rows, in order.
inline std::vector<std::string> brands(const Json& answer) {
    std::vector<std::string> out;
    // A row lacking FERRO still adds an empty string, keeping the result aligned with the rows.
    for (const auto& r : answer) out.push_back(r.value("FERRO", ""));
    return out;
}

// The clock, caches and current company live outside the fixture, so they are reset around each
// test to stop one leaking into the next.
class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        fl::set_clock_for_tests([] { return fixed_day(); });
        feed::reset_for_tests();
        server::desktop_relay::reset_for_tests();
    }
    void TearDown() override {
        fl::set_clock_for_tests({});
        feed::reset_for_tests();
        server::desktop_relay::reset_for_tests();
        company_context::clear_current_company();
        env.set("SERVER_MODE", "");
        // Must follow the change of SERVER_MODE, so the configuration is read with the new value.
        config::reload();
        server::company_access::forget_registry_cache();
    }
    void desktop() {
        env.set("SERVER_MODE", "");
        config::reload();
    }
    void hosted() {
        env.set("SERVER_MODE", "1");
        config::reload();
        server::company_access::forget_registry_cache();
    }
    fs::path record_file(const config::CompanyArg& company = std::nullopt, const std::string& species = "Bovino") {
        // The result is dereferenced directly, so the species must be one that has a path.
        return *config::get_csv_path(species, company);
    }
    fs::path session_file(const config::CompanyArg& company = std::nullopt) {
        return *config::get_company_balanca_session_path(company);
    }
    Json rows(const feed::DataQuery& q, const config::CompanyArg& company = std::nullopt) {
        // Parsing the answer's text checks what a client would receive.
        return Json::parse(feed::get_all_data(q, company).text());
    }
    // As a member it outlives TearDown(), which still sets SERVER_MODE through it.
    test_support::TestEnv env;
};

}  // namespace feed_test
