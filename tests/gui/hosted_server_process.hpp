#pragma once
// The hosted server itself, as its own process with its own data, reached on
// loopback: a company registered through its sign-up route, desktop codes
// issued by its settings route, and its log read back. It takes loopback
// bases only when the test setting is inherited.

#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/text/json_utils.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace gui_test {

class HostedServerProcess {
public:
    explicit HostedServerProcess(const std::filesystem::path& dir) : port_(test_support::free_port()) {
        std::filesystem::create_directories(dir / "data");
        child_ = test_support::start_process(TAVERNIL_EXE, {"--server-only", "--host", "127.0.0.1"},
                                             {{"SERVER_MODE", "1"},
                                              {"TAVERNIL_SERVER_DATA_DIR", (dir / "data").string()},
                                              {"PORT", std::to_string(port_)}},
                                             dir.string());
        ready_ = test_support::wait_for_http(url() + "/health", 20000);
    }
    ~HostedServerProcess() {
        if (child_.pid > 0) ::kill(child_.pid, SIGTERM);
        test_support::wait_process(child_, 10);
    }
    HostedServerProcess(const HostedServerProcess&) = delete;
    HostedServerProcess& operator=(const HostedServerProcess&) = delete;

    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The company's API token, from its sign-up.
    std::string register_company(const std::string& id, const std::string& name = "Frigorífico Vínculo",
                                 const std::string& email = "vinculo@tavernil.invalid") {
        const Json body = {{"company_id", id},
                           {"name", name},
                           {"email", email},
                           {"cpf_cnpj", "00000000000191"},
                           {"password", "senha-forte-77"}};
        const auto r = test_support::http_request("POST", url() + "/api/auth/register", body.dump(),
                                                  {"Content-Type: application/json"});
        const Json answer = Json::parse(r.body, nullptr, false);
        if (answer.is_discarded()) return "";
        if (answer.contains("api_token")) return answer.value("api_token", "");
        return answer.contains("company") ? answer["company"].value("api_token", "") : "";
    }
    // A new desktop token and its confirmation password; the previous token stops working.
    std::pair<std::string, std::string> new_desktop_codes(const std::string& id, const std::string& api_token) {
        const auto r =
            test_support::http_request("POST", url() + "/api/company/desktop-token/regenerate?company_id=" + id, "",
                                       {"X-API-Token: " + api_token});
        const Json answer = Json::parse(r.body, nullptr, false);
        if (answer.is_discarded()) return {};
        return {answer.value("desktop_token", ""), answer.value("confirm_password", "")};
    }
    std::string log() const {
        return test_support::read_file(child_.out_path) + test_support::read_file(child_.err_path);
    }
    // Registrations the server stored for the company, from its log.
    int registrations(const std::string& id) const {
        const std::string mark = "Desktop base registrada [empresa=" + id + "]";
        const std::string text = log();
        int n = 0;
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
        return n;
    }

private:
    int port_;
    test_support::Child child_;
    bool ready_ = false;
};

}  // namespace gui_test
