/*
 * Writes log records as text or JSON lines through named loggers that share one set of outputs.
 * StructuredLogger passes a record's fields and exception text to the formatter in thread-local
 * pointers, because the spdlog message has no place for them; this works because formatting
 * happens inside the log call on the same thread. The correlation id is kept per thread as well
 * and joins each JSON line. Until configure_structured_logging runs, records go to the console in
 * the early text form; it then replaces the outputs beneath the existing loggers, so none has to
 * be made again.
 */
#include "server/structured_logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "logging_config.hpp"
#include "text_utils.hpp"

namespace server::structured_logging {

namespace {

// Empty when no id is set. A new thread starts with an empty id and does not inherit that of the
// thread which started it.
thread_local std::string tl_correlation_id;
// The fields and exception text of the record being written on this thread
// (the outputs format on the thread that logs).
thread_local const Json* tl_fields = nullptr;
// Both pointers refer to arguments of the running StructuredLogger::log call and must not be used
// after it returns.
thread_local const std::string* tl_exception = nullptr;

// Trace has no name of its own and is shown as DEBUG. The default covers values that are not
// message levels, such as "off".
const char* level_name(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

std::string iso_utc(spdlog::log_clock::time_point tp) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(tp);
    auto micros = duration_cast<microseconds>(tp - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // The fraction is left out when it is zero, so readers must accept both forms: 250
    // microseconds give "12:00:05.000250Z", a full second gives "12:00:05Z".
    if (micros > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "Z";
}

// Uses the time zone of the machine, unlike iso_utc. Milliseconds are padded to three digits, so 7
// ms becomes ",007".
std::string local_time_text(spdlog::log_clock::time_point tp, bool with_millis) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (with_millis) {
        auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
        char frac[8];
        std::snprintf(frac, sizeof frac, ",%03lld", static_cast<long long>(ms));
        out += frac;
    }
    return out;
}

class JsonFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line = format_json_line(msg);
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    // The formatter has no state of its own, so a fresh object is a full copy; what varies from
    // record to record comes from the thread-local values.
    std::unique_ptr<formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// The text forms: "early" is the plain form used before the set-up runs.
class TextFormatter final : public spdlog::formatter {
public:
    explicit TextFormatter(bool early) : early_(early) {}
    // Neither text form shows the structured fields, the exception text or the correlation id.
    // Anything that must be readable in text mode has to be in the message.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line;
        std::string message(msg.payload.data(), msg.payload.size());
        if (early_) {
            line = local_time_text(msg.time, true) + " - " + level_name(msg.level) + " - " + message;
        } else {
            std::string level = level_name(msg.level);
            // Pads to the length of "CRITICAL", the longest name, so the columns line up: "INFO"
            // gets four blanks.
            if (level.size() < 8) level.append(8 - level.size(), ' ');
            line = local_time_text(msg.time, false) + " | " + level + " | " +
                   std::string(msg.logger_name.data(), msg.logger_name.size()) + " | " + message;
        }
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<formatter> clone() const override { return std::make_unique<TextFormatter>(early_); }

private:
    bool early_;
};

struct Outputs {
    // Guards `loggers`, and keeps a level change together with the update of the loggers already
    // made.
    std::mutex mutex;
    // Every logger made here holds this one sink, which passes records on to the real outputs.
    // Changing its list therefore redirects them all at once.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};

    Outputs() {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_formatter(std::make_unique<TextFormatter>(true));
        sinks->add_sink(console);
    }
};

Outputs& outputs() {
    static Outputs o;
    return o;
}

std::shared_ptr<spdlog::logger> structured_logger(const std::string& name) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // The lookup and the insertion happen under one lock, so two threads asking for the same name
    // get the same logger.
    if (auto it = o.loggers.find(name); it != o.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(name, o.sinks);
    lg->set_level(o.level.load());
    // Trace is the lowest level, so each written record is flushed at once and the last lines
    // survive a crash of the process.
    lg->flush_on(spdlog::level::trace);
    o.loggers.emplace(name, lg);
    return lg;
}

// The console outputs of the program's named logs write JSON from now on.
void json_console_for_named_logs() {
    try {
        (void)logging_config::get_logger();  // the default log is set up before it is changed
    } catch (...) {
    }
    for (const char* name : {"Tavernil", "app"}) {
        auto lg = logging_config::logger(name);
        for (auto& s : lg->sinks()) {
            // Only console sinks held inside a distributing sink are changed. File sinks beside
            // them keep their format, as do sinks attached directly to the logger.
            auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s);
            if (!dist) continue;
            for (auto& inner : dist->sinks()) {
                if (std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(inner))
                    inner->set_formatter(std::make_unique<JsonFormatter>());
            }
        }
    }
}

// The first list matches anywhere in the lower-cased name, so "access_token" is secret. The short
// words must be the whole name, since inside other words they would hide harmless parameters:
// "key" is secret, "monkey" is not.
bool is_secret_key(std::string_view key) {
    std::string k = text::lower(key);
    for (const char* part : {"token", "password", "passwd", "senha", "secret", "api_key", "apikey", "signature",
                             "credential", "authorization", "session", "csrf"})
        if (k.find(part) != std::string::npos) return true;
    for (const char* whole : {"key", "pwd", "pass", "auth", "sig"})
        if (k == whole) return true;
    return false;
}

// Client errors are warnings and server errors are errors: 404 gives a warning, 503 an error, 302
// plain information.
spdlog::level::level_enum level_for_status(int status) {
    if (status >= 500) return spdlog::level::err;
    if (status >= 400) return spdlog::level::warn;
    return spdlog::level::info;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- correlation ids ----

std::string get_correlation_id() { return tl_correlation_id; }

// An empty id asks for a new one, so the thread has a non-empty id afterwards. The text is stored
// as given; is_acceptable_correlation_id is not applied here.
std::string set_correlation_id(std::string_view cid) {
    tl_correlation_id = cid.empty() ? new_correlation_id() : std::string(cid);
    return tl_correlation_id;
}

void clear_correlation_id() { tl_correlation_id.clear(); }

std::string new_correlation_id() {
    // One generator per thread, seeded once, needs no lock. The ids serve to tell requests apart
    // and are not meant to be unguessable.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::uint64_t bits = rng();
    std::string out(12, '-');
    for (int i = 0; i < 12; ++i) {
        // Position 8 keeps the dash from the initial fill, giving eight hex digits, a dash and
        // three more, as in "1a2b3c4d-5e6". The eleven digits use 44 of the 64 random bits.
        if (i == 8) continue;
        out[i] = hex[bits & 15];
        bits >>= 4;
    }
    return out;
}

// Allows 1 to 64 letters, digits, dashes and underscores, which leaves out blanks, quotes and line
// breaks. The unsigned char matters: std::isalnum is undefined for negative values.
bool is_acceptable_correlation_id(std::string_view cid) {
    if (cid.empty() || cid.size() > 64) return false;
    for (unsigned char c : cid)
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

// The previous id is saved before the new one is set, so scopes can be nested and each gives back
// what it found. A scope must end on the thread that opened it, because the id belongs to that
// thread.
CorrelationScope::CorrelationScope(std::string_view cid) : previous_(tl_correlation_id) {
    id_ = set_correlation_id(cid);
}

CorrelationScope::~CorrelationScope() { tl_correlation_id = previous_; }

// ---- set-up ----

bool env_flag(const std::optional<std::string>& value) {
    // Case and surrounding blanks are ignored, so " Yes " is true. Unset and any other text, "on"
    // included, are false.
    if (!value) return false;
    std::string v = text::lower(text::trim(*value));
    return v == "1" || v == "true" || v == "yes";
}

void configure_structured_logging(std::string_view level, bool json_output, const std::optional<std::string>& log_file) {
    auto& o = outputs();
    const auto lvl = logging_config::level_from_name(level);
    const std::string level_text = text::upper(text::trim(level));

    std::vector<spdlog::sink_ptr> sinks;
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    if (json_output) console->set_formatter(std::make_unique<JsonFormatter>());
    else console->set_formatter(std::make_unique<TextFormatter>(false));
    sinks.push_back(console);

    // The problem is kept until the new outputs are in place, so that the warning is written
    // through them. A log file that cannot be opened leaves console logging working.
    std::string file_problem;
    if (log_file && !log_file->empty()) {
        try {
            fs::path p(*log_file);
            // A bare name such as "app.log" has no parent folder, and create_directories must not
            // be given an empty path.
            if (p.has_parent_path()) fs::create_directories(p.parent_path());
            // The `false` means that an existing file is appended to, not emptied. The file gets
            // JSON lines even when the console shows text.
            auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(p.string(), false);
            file->set_formatter(std::make_unique<JsonFormatter>());
            sinks.push_back(file);
        } catch (const std::exception& e) {
            file_problem = e.what();
        }
    }
    o.sinks->set_sinks(sinks);
    {
        // A logger being made at the same moment either reads the new level or is already in the
        // map and is updated here, so none keeps the old level.
        std::lock_guard lock(o.mutex);
        o.level.store(lvl);
        for (auto& [name, lg] : o.loggers) lg->set_level(lvl);
    }
    // Must come after the block above has released the lock: structured_logger takes the same
    // mutex, which cannot be locked twice by one thread.
    auto root = structured_logger("root");
    spdlog::set_default_logger(root);
    if (json_output) json_console_for_named_logs();

    StructuredLogger startup("startup");
    startup.info("Structured logging configured",
                 {{"json_output", json_output},
                  {"log_level", level_text.empty() ? "INFO" : level_text},
                  {"log_file", log_file ? Json(*log_file) : Json(nullptr)}});
    if (!file_problem.empty()) startup.warning("Log file could not be opened: " + file_problem);
}

// ---- loggers ----

StructuredLogger::StructuredLogger(std::string name) : name_(std::move(name)), logger_(structured_logger(name_)) {}

void StructuredLogger::log(spdlog::level::level_enum level, std::string_view message, const Json& fields,
                           const std::string& exception_text) const {
    // Checked first, so a record below the level costs no more than this test and leaves the
    // thread-local pointers alone.
    if (!logger_->should_log(level)) return;
    // The earlier values are put back afterwards instead of being cleared, so a log call made
    // while another record is being written on this thread does not strip that record of its
    // fields.
    const Json* saved_fields = tl_fields;
    const std::string* saved_exception = tl_exception;
    // Fields that are not an object are dropped, since the formatter merges them by key.
    tl_fields = fields.is_object() && !fields.empty() ? &fields : nullptr;
    tl_exception = exception_text.empty() ? nullptr : &exception_text;
    // A failure to write is swallowed, so logging never breaks the work being logged, and the
    // pointers are still restored below.
    try {
        logger_->log(level, spdlog::string_view_t(message.data(), message.size()));
    } catch (...) {
    }
    tl_fields = saved_fields;
    tl_exception = saved_exception;
}

void StructuredLogger::debug(std::string_view m, const Json& f) const { log(spdlog::level::debug, m, f); }
void StructuredLogger::info(std::string_view m, const Json& f) const { log(spdlog::level::info, m, f); }
void StructuredLogger::warning(std::string_view m, const Json& f) const { log(spdlog::level::warn, m, f); }
void StructuredLogger::error(std::string_view m, const Json& f) const { log(spdlog::level::err, m, f); }
void StructuredLogger::critical(std::string_view m, const Json& f) const { log(spdlog::level::critical, m, f); }

void StructuredLogger::exception(std::string_view m, const std::exception& e, const Json& f) const {
    log(spdlog::level::err, m, f, logging_config::error_repr(e));
}

void StructuredLogger::log_request(const Request& request, const Response& response, double duration_ms) const {
    const auto level = level_for_status(response.status);
    // The same test is made in `log`, but here it also saves building the fields and masking the
    // query.
    if (!logger_->should_log(level)) return;
    // Unknown client values become null instead of being left out, so the record keeps its shape.
    // The duration is rounded to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
    Json fields = {
        {"request",
         {{"method", request.method},
          {"path", request.path},
          {"query", mask_query(request.raw_query)},
          {"client_ip", request.peer_ip.empty() ? Json(nullptr) : Json(request.peer_ip)},
          {"user_agent", text_or_null(request.header("User-Agent"))},
          {"company_id", text_or_null(request.company_id)}}},
        {"response", {{"status_code", response.status}, {"duration_ms", std::round(duration_ms * 100.0) / 100.0}}},
    };
    log(level, request.method + " " + request.path, fields);
}

void log_business_event(std::string_view event_type, const std::optional<std::string>& company_id, const Json& details) {
    static StructuredLogger business("business");
    Json fields = {{"event_type", std::string(event_type)}, {"company_id", text_or_null(company_id)}};
    // Details are merged last, so a detail named "event_type" or "company_id" replaces the value
    // set above. Details that are not an object are ignored.
    if (details.is_object())
        for (auto it = details.begin(); it != details.end(); ++it) fields[it.key()] = it.value();
    business.info("Business event: " + std::string(event_type), fields);
}

// Replaces the values of secret parameters and leaves the rest as it came, in the same order:
// "a=1&token=xyz" becomes "a=1&token=***".
std::string mask_query(std::string_view raw_query) {
    std::string out;
    size_t start = 0;
    // The comparison includes the end so that a trailing "&" is kept: for "a=1&" the last round
    // starts at 4, the length, adds the "&" and then an empty piece.
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        std::string_view piece =
            raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (start > 0) out.push_back('&');
        size_t eq = piece.find('=');
        std::string_view raw_key = piece.substr(0, eq);
        // The name is decoded for the test, so "%74oken=x" is recognised as "token", but it is
        // written back in its raw form. A piece without "=" has no value to hide and is kept.
        if (eq != std::string_view::npos && is_secret_key(url_decode(raw_key))) {
            out.append(raw_key).append("=***");
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string format_json_line(const spdlog::details::log_msg& msg) {
    Json j = Json::object();
    j["timestamp"] = iso_utc(msg.time);
    j["level"] = level_name(msg.level);
    j["logger"] = std::string(msg.logger_name.data(), msg.logger_name.size());
    j["message"] = std::string(msg.payload.data(), msg.payload.size());
    j["correlation_id"] = tl_correlation_id;
    j["service"] = "tavernil";
    j["version"] = "1.0.0";
    // The fields join the top level of the line after the standard keys, so a field named
    // "message" or "level" replaces the standard value. The exception text comes last and wins
    // over a field of that name.
    if (tl_fields)
        for (auto it = tl_fields->begin(); it != tl_fields->end(); ++it) j[it.key()] = it.value();
    if (tl_exception) j["exception"] = *tl_exception;
    return json_utils::dumps(j);
}

}  // namespace server::structured_logging
