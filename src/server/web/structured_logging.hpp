#pragma once
// The web server's logs: one JSON object per line on standard output (and, when
// a log file is given, in that file), every line carrying the correlation id of
// the request being served; or text lines when JSON is switched off.
//
// JSON line keys, in this order: "timestamp" (UTC, ISO 8601, "Z"), "level",
// "logger", "message", "correlation_id", "service" ("tavernil"), "version",
// then the record's own fields (a field named like a key above replaces it),
// then "exception" when the record carries one.

#include <spdlog/common.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/json_utils.hpp"
#include "server/web/http.hpp"

namespace server::structured_logging {

// ---- correlation ids ----

// The id of the request this thread serves; "" outside a request.
std::string get_correlation_id();
// Sets the id for this thread and answers it; a made-up one when cid is empty.
std::string set_correlation_id(std::string_view cid);
void clear_correlation_id();
// The first 12 characters of a random UUID's text: 8 hex digits, "-", 3 more.
std::string new_correlation_id();
// An id a caller may choose: 1 to 64 letters, digits, "-" and "_".
bool is_acceptable_correlation_id(std::string_view cid);

// Puts the previous id back when it ends.
class CorrelationScope {
public:
    explicit CorrelationScope(std::string_view cid);
    ~CorrelationScope();
    CorrelationScope(const CorrelationScope&) = delete;
    CorrelationScope& operator=(const CorrelationScope&) = delete;
    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::string previous_;
};

// ---- set-up ----
//
// Each record is formatted once, on the thread that logs it and outside any
// lock; each output then writes the finished line with one locked write, so
// many request threads logging at once do not queue behind each other's
// formatting.

// Replaces the outputs of every structured logger: standard output in JSON (or
// the text form "<time> | <LEVEL>    | <logger> | <message>"), plus the file
// (always JSON, folder created) when given. An unknown level name is INFO.
// With JSON on, the console lines of the program's named logs ("Tavernil",
// "app") are written as JSON too, so standard output holds JSON only; their
// files keep their own text form.
void configure_structured_logging(std::string_view level = "INFO", bool json_output = true,
                                  const std::optional<std::string>& log_file = std::nullopt);

// "1", "true", "yes" in any case.
bool env_flag(const std::optional<std::string>& value);

// ---- loggers ----

class StructuredLogger {
public:
    explicit StructuredLogger(std::string name);

    void debug(std::string_view message, const Json& fields = Json::object()) const;
    void info(std::string_view message, const Json& fields = Json::object()) const;
    void warning(std::string_view message, const Json& fields = Json::object()) const;
    void error(std::string_view message, const Json& fields = Json::object()) const;
    void critical(std::string_view message, const Json& fields = Json::object()) const;
    // Error level with the exception's description under "exception".
    void exception(std::string_view message, const std::exception& e, const Json& fields = Json::object()) const;
    void log(spdlog::level::level_enum level, std::string_view message, const Json& fields,
             const std::string& exception_text = "") const;

    // The access record: "<METHOD> <path>" at information level, warning from
    // 400, error from 500, with the "request" and "response" fields.
    void log_request(const Request& request, const Response& response, double duration_ms) const;

    const std::string& name() const { return name_; }
    bool enabled(spdlog::level::level_enum level) const;

private:
    std::string name_;
};

// "Business event: <type>" on the logger "business" with the fields
// event_type, company_id and the details.
void log_business_event(std::string_view event_type, const std::optional<std::string>& company_id,
                        const Json& details = Json::object());

// The query text with the values of secret parameters (token, api_token,
// password, senha, secret, ...) replaced by "***"; other pieces unchanged.
std::string mask_query(std::string_view raw_query);

}  // namespace server::structured_logging
