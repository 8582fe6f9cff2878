#pragma once
// A desktop (or hosted) floor on 15/12/2026 for the scale-entry and
// brands-of-the-day tests: an isolated environment, the day fixed on the floor's
// clock, history snapshots written by the store's own snapshot writer, and a
// real server on a loopback port.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/text/text_table.hpp"
#include "server/live_server.hpp"
#include "server/services/floor/ferros_dia.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/floor/idempotency.hpp"
#include "store/database.hpp"
#include "store/history/gestor_banco.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

namespace floor_test {

namespace fs = std::filesystem;

inline constexpr const char* kDay = "2026-12-15";

inline server::floor::Clock::time_point moment(int day, int hour) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return server::floor::Clock::from_time_t(std::mktime(&tm));
}

// One record of a species file as the desktop keeps it.
struct Rec {
    std::string ferro;
    std::string total;
    std::string machos = "";
    std::string femeas = "";
};

class Floor : public ::testing::Test {
protected:
    explicit Floor(bool hosted = false) : hosted_(hosted) {
        env.set("SERVER_MODE", hosted ? std::optional<std::string>("1") : std::nullopt);
        config::reload();
        database::reload_values();
        server::floor::ferros_dia::forget_cache();
        server::floor::idempotency::forget_all();
        set_day(15);
        // The floor's phones carry the company's token (the desktop's paired one).
        if (!hosted) {
            EXPECT_TRUE(secure_store::save_company_config({{"company_id", "PLANTA"}, {"api_token", kToken}}));
            company_ = "PLANTA";
            token_ = kToken;
        }
    }
    ~Floor() override {
        server_.reset();
        server::floor::set_clock_for_tests({});
        server::floor::ferros_dia::forget_cache();
        server::floor::idempotency::forget_all();
        config::reload();
        database::reload_values();
    }

    void set_day(int day, int hour = 10) {
        const auto at = moment(day, hour);
        server::floor::set_clock_for_tests([at] { return at; });
    }

    // The company's data folder (the program folder on a desktop).
    fs::path data(const std::optional<std::string>& company = std::nullopt) const {
        return config::get_company_data_dir(company);
    }

    // Writes the species file with the records and snapshots it into the history database.
    void snapshot(const std::string& especie, const std::vector<Rec>& records,
                  const std::optional<std::string>& company = std::nullopt) {
        TextTable t({"DATA", "FERRO", "ESPÉCIE", "MACHOS", "FÊMEAS", "TOTAL", "TIMESTAMP_MODIFICACAO"});
        for (const auto& r : records)
            t.add_named_row(TextTable::NamedCells{{"DATA", "15/12/2026"},
                                                  {"FERRO", r.ferro},
                                                  {"ESPÉCIE", especie},
                                                  {"MACHOS", r.machos},
                                                  {"FÊMEAS", r.femeas},
                                                  {"TOTAL", r.total},
                                                  {"TIMESTAMP_MODIFICACAO", "2026-12-15 08:00:00"}});
        auto path = config::get_csv_path(especie, company);
        ASSERT_TRUE(path);
        ASSERT_TRUE(database::safe_to_csv(t, *path).ok);
        auto saved = gestor_banco::salvar_consulta_historica(especie, company);
        ASSERT_TRUE(saved.ok) << saved.message;
    }

    // A company the requests speak for, proven by its token.
    void speak_for(std::string company, std::string token) {
        company_ = std::move(company);
        token_ = std::move(token);
    }
    // The server's address of the path, naming the company.
    std::string url(const std::string& path) {
        const char sep = path.find('?') == std::string::npos ? '?' : '&';
        return server().url(path + sep + "company_id=" + company_);
    }
    std::vector<std::string> headers(std::vector<std::string> more = {}) const {
        more.push_back("X-API-Token: " + token_);
        more.push_back("Content-Type: application/json");
        return more;
    }
    test_support::HttpResult get(const std::string& path) { return test_support::http_get(url(path), headers()); }
    test_support::HttpResult post(const std::string& path, const std::string& body,
                                  std::vector<std::string> more = {}) {
        return test_support::http_request("POST", url(path), body, headers(std::move(more)));
    }

    // Started at the first use; phones on several threads share it.
    test_server::LiveServer& server() {
        std::lock_guard lock(server_mutex_);
        if (!server_) {
            server_ = std::make_unique<test_server::LiveServer>(server::build_app(test_server::options(hosted_)));
            EXPECT_TRUE(server_->ready());
        }
        return *server_;
    }

    test_support::TestEnv env;

private:
    static constexpr const char* kToken = "tok-planta";
    bool hosted_;
    std::string company_, token_;
    std::mutex server_mutex_;
    std::unique_ptr<test_server::LiveServer> server_;
};

}  // namespace floor_test
