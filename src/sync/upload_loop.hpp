#pragma once
// The attempt loop every upload to the hosted server shares (sync/uploads.cpp):
// three attempts with "X-API-Token", 200 answers the success text, any other
// answer keeps "<status> - <body>" and a transport failure its text, each
// failed attempt followed by a wait of 2 s times its number.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/net/http_client.hpp"
#include "core/op_result.hpp"

namespace db_server_sync::upload_loop {

// The paired company and its token; empty when either is missing.
struct Pairing {
    std::string company, token;
    bool ok() const { return !company.empty() && !token.empty(); }
};
Pairing paired();

struct Upload {
    std::string route;              // "/upload-species"
    std::string query{};            // extra query after company_id ("&species=...")
    double first_timeout, timeout;  // per attempt
    std::string ok_text, fail_prefix;
    // The request of one attempt, the url and headers given.
    std::function<http_client::Request(std::string url, http_client::Headers headers, double timeout)> build{};
    // Runs before the first request; a failure ends the upload with its text.
    std::function<OpResult()> before_first{};
    // After a transport error: a text here ends the upload with it.
    std::function<std::optional<std::string>(const std::string& error)> on_error{};
};

OpResult run_upload(const Upload& u, const Pairing& p);
// The multipart part "file" streaming `file` under `name`.
http_client::FormPart file_part(const std::filesystem::path& file, const std::string& name, const std::string& type);
// The uploads' wait (the tests' sleeper when one is set).
void pause(double seconds);

}  // namespace db_server_sync::upload_loop
