#pragma once
// The operator signed in on a live hosted server: its two cookies, the
// cross-site header on every call that changes something, and a client
// address of its own (the throttles are one per process).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "admin/services/admin_auth.hpp"
#include "core/text/json_utils.hpp"
#include "live_server.hpp"
#include "support/http_client.hpp"

namespace test_server {

inline std::string fresh_operator_address() {
    static std::atomic<int> n{10};
    const int i = ++n;
    return "10.71." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

inline Json json_of(const test_support::HttpResult& r) { return json_utils::parse(r.body).value_or(Json()); }

class OperatorClient {
public:
    static constexpr const char* kPassword = "senha-do-operador-71";

    // Installs an operator credential and signs it in on `srv`.
    explicit OperatorClient(LiveServer& srv) : srv_(srv) {
        static std::atomic<int> n{0};
        email_ = "operador71-" + std::to_string(++n) + "@x.com";
        admin::services::admin_auth::install(
            std::make_shared<admin::services::admin_auth::OperatorCredential>(email_, kPassword));
        auto r = test_support::http_request("POST", srv_.url("/api/admin/login"),
                                            Json{{"email", email_}, {"password", kPassword}}.dump(),
                                            with_address({"Content-Type: application/json"}));
        EXPECT_EQ(r.status, 200) << r.body;
        for (const auto& [k, v] : r.headers) {
            if (k != "set-cookie") continue;
            const auto eq = v.find('='), semi = v.find(';');
            const std::string name = v.substr(0, eq), value = v.substr(eq + 1, semi - eq - 1);
            if (name == "admin_token") token_ = value;
            if (name == "admin_csrf") csrf_ = value;
        }
    }
    ~OperatorClient() { admin::services::admin_auth::install(nullptr); }

    // A call as the signed-in operator (csrf: with the cross-site header).
    test_support::HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  bool csrf = true, bool signed_in = true) const {
        std::vector<std::string> h;
        if (signed_in) h.push_back("Cookie: admin_token=" + token_ + "; admin_csrf=" + csrf_);
        if (csrf) h.push_back("X-CSRF-Token: " + csrf_);
        if (!body.is_null()) h.push_back("Content-Type: application/json");
        return test_support::http_request(method, srv_.url(path), body.is_null() ? "" : body.dump(),
                                          with_address(std::move(h)));
    }
    void new_address() { address_ = fresh_operator_address(); }
    const std::string& address() const { return address_; }

private:
    std::vector<std::string> with_address(std::vector<std::string> h) const {
        h.push_back("X-Forwarded-For: " + address_);
        return h;
    }

    LiveServer& srv_;
    std::string email_, token_, csrf_;
    std::string address_ = fresh_operator_address();
};

}  // namespace test_server
