#pragma once
// A paired desktop's uploads against a real server on loopback: the hosted
// server with company "A" and its API token, or the desktop with its paired
// company; multipart bodies as the desktop's client sends them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../reports/reports_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_env.hpp"

namespace exchange_test {

namespace fs = std::filesystem;

inline const std::string kBoundary = "----tavernil7e1";

// One file part "file" and the given form fields.
inline std::string multipart(const std::string& filename, const std::string& data,
                             const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
    return body;
}

class Exchange : public reports_test::Reports {
protected:
    explicit Exchange(bool hosted) : Reports(hosted) {}

    test_support::HttpResult upload(const std::string& path, const std::string& filename, const std::string& data,
                                    const std::vector<std::pair<std::string, std::string>>& fields = {},
                                    std::vector<std::string> headers = {}) {
        if (headers.empty()) headers = token_headers();
        headers.push_back("Content-Type: multipart/form-data; boundary=" + kBoundary);
        return test_support::http_request("POST", url(path), multipart(filename, data, fields), headers, 60);
    }
    // The company's token alone (no JSON content type).
    std::vector<std::string> token_headers() const {
        std::vector<std::string> out;
        for (auto& h : headers())
            if (!h.starts_with("Content-Type")) out.push_back(h);
        return out;
    }
    static std::vector<std::string> wrong_token() { return {"X-API-Token: nao-e-este"}; }
};

class HostedExchange : public Exchange {
protected:
    HostedExchange() : Exchange(true) {}
};

class DesktopExchange : public Exchange {
protected:
    DesktopExchange() : Exchange(false) {}
};

}  // namespace exchange_test
