#pragma once
// The one error of route handlers and of the services they call: a status and
// the "detail" the client reads. A handler (or anything below it) throws it;
// the application answers it in one place with {"detail": detail}, inside the
// middleware chain, so the answer is logged, counted and carries the security
// headers like any other. Any other exception that escapes a route is a 500.
// Routes whose clients read another shape ({"error": ...}) throw the
// whole-body form, answered with exactly that body.
//
//     if (!lote) throw ApiError(404, "Lote não encontrado");
//     throw ApiError::whole_body(401, {{"error", "Empresa não identificada"}});
//     throw_if_failed(database::set_daily_total(total), 500);

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server {

class ApiError : public std::runtime_error {
public:
    // `detail` is usually a Portuguese text; a JSON value gives a structured
    // detail ({"ferro_nao_encontrado": ...}). Extra headers go on the answer.
    ApiError(int status, Json detail, std::vector<std::pair<std::string, std::string>> headers = {});

    // The answer's whole body instead of {"detail": ...}.
    static ApiError whole_body(int status, Json body, std::vector<std::pair<std::string, std::string>> headers = {});

    int status() const { return status_; }
    // The detail, or in the whole-body form the body itself.
    const Json& detail() const { return detail_; }
    bool is_whole_body() const { return whole_body_; }

    // status {"detail": detail} (or the whole body), with the extra headers.
    Response response() const;

private:
    int status_;
    Json detail_;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool whole_body_ = false;
};

// The one mapping of a store or service result onto an answer: nothing when it
// succeeded, else ApiError(failure_status, its message).
void throw_if_failed(const OpResult& result, int failure_status = 500);

}  // namespace server
