/*
 * Turns log records into lines and writes them to standard output and, when configured, to a file.
 * Calls on StructuredLogger and lines from spdlog's default logger, through BridgeSink, meet in
 * emit, which takes the current output set, formats on the calling thread and hands the finished
 * line to each Output. The output set and the level are process-wide atomics that
 * configure_structured_logging replaces while other threads may be logging. The correlation id is
 * kept per thread, so json_line has to run on the thread that serves the request.
 */
#include "server/web/structured_logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"

namespace server::structured_logging {

namespace {

thread_local std::string tl_correlation_id;

// ---- the line ----

using logging_config::level_name;

// The fraction is written only when it is not zero: a whole second ends in "12:00:05Z", while 1500
// microseconds more give "12:00:05.001500Z". Readers of the timestamp must accept both lengths.
void append_iso_utc(std::string& out, std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(tp);
    auto micros = duration_cast<microseconds>(tp - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (micros > 0) n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros)));
    out.append(buf, n);
    out.push_back('Z');
}

std::string local_time_text(std::chrono::system_clock::time_point tp, bool with_millis) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Only the early text form asks for milliseconds; the configured text form stops at the
    // second.
    if (with_millis) {
        auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
        n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ",%03lld", static_cast<long long>(ms)));
    }
    return std::string(buf, n);
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, non-ASCII text is kept.
void append_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // The lead byte gives the expected length. A stray continuation byte, or C0 and C1, which
        // could only start overlong forms, gives 0 and so fails the next test. The size test comes
        // before the loop so that a sequence cut off at the end of the text is not read past.
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // The second byte has a narrower range after some lead bytes: E0 below A0 and F0 below 90
        // would be overlong, ED from A0 up would be a surrogate, and F4 from 90 up would pass
        // U+10FFFF.
        if (ok && len == 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        } else if (ok && len == 4) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so reading resumes at the very next one and no good
            // character is swallowed. For E2 82 followed by "A", the result is two U+FFFD and then
            // the "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out.push_back('"');
}

// Python's json.dumps form: ", " between items and ": " after keys.
void append_value(std::string& out, const Json& v) {
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            append_string(out, it.key());
            out += ": ";
            append_value(out, it.value());
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            append_value(out, e);
        }
        out.push_back(']');
    } else if (v.is_string()) {
        append_string(out, v.get_ref<const std::string&>());
    } else {
        // Numbers, booleans and null have no inner separators, so the library's own text serves.
        // Strings are kept away from dump() and go through append_string, which replaces bad
        // bytes.
        out += v.dump();
    }
}

// These names must match the put calls in json_line. A key written there but absent here would
// appear twice in the line when a record has a field of that name.
bool is_head_key(std::string_view k) {
    return k == "timestamp" || k == "level" || k == "logger" || k == "message" || k == "correlation_id" ||
           k == "service" || k == "version";
}

// One record as the outputs see it.
struct Record {
    std::chrono::system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string_view logger;
    std::string_view message;
    const Json* fields = nullptr;
    const std::string* exception = nullptr;
};

std::string json_line(const Record& r) {
    // A field named like a head key replaces that key's value in place.
    auto head = [&](std::string_view key) -> const Json* {
        if (!r.fields) return nullptr;
        auto it = r.fields->find(key);
        return it == r.fields->end() ? nullptr : &*it;
    };
    std::string out;
    out.reserve(256 + r.message.size());
    // Writes one head key with the record's own field if there is one, else the default. The
    // output holds just "{" before the first key, so a size above 1 means a comma is due.
    auto put = [&](const char* key, auto&& write_default) {
        if (out.size() > 1) out += ", ";
        append_string(out, key);
        out += ": ";
        if (const Json* v = head(key)) append_value(out, *v);
        else write_default();
    };
    out.push_back('{');
    put("timestamp", [&] {
        out.push_back('"');
        append_iso_utc(out, r.time);
        out.push_back('"');
    });
    put("level", [&] { append_string(out, level_name(r.level)); });
    put("logger", [&] { append_string(out, r.logger); });
    put("message", [&] { append_string(out, r.message); });
    put("correlation_id", [&] { append_string(out, tl_correlation_id); });
    put("service", [&] { out += "\"tavernil\""; });
    put("version", [&] { out += "\"1.0.0\""; });
    // Fields named like head keys were already written in place above, so they are skipped here.
    // With the fields level "X" and n 1, "X" stands in the level position and only n is added at
    // the end.
    if (r.fields) {
        for (auto it = r.fields->begin(); it != r.fields->end(); ++it) {
            if (is_head_key(it.key())) continue;
            out += ", ";
            append_string(out, it.key());
            out += ": ";
            append_value(out, it.value());
        }
    }
    if (r.exception) {
        out += ", \"exception\": ";
        append_string(out, *r.exception);
    }
    out.push_back('}');
    return out;
}

// Text lines carry neither the fields, the exception text nor the correlation id; those appear in
// the JSON form only. The early form leaves out the logger's name too.
std::string text_line(const Record& r, bool early) {
    if (early) return local_time_text(r.time, true) + " - " + level_name(r.level) + " - " + std::string(r.message);
    std::string level = level_name(r.level);
    // Pads the level to eight characters so that the columns line up; a four-letter name gets four
    // spaces, and a longer name than eight is left whole.
    if (level.size() < 8) level.append(8 - level.size(), ' ');
    return local_time_text(r.time, false) + " | " + level + " | " + std::string(r.logger) + " | " +
           std::string(r.message);
}

// ---- the outputs ----

// One destination of lines; each line is written whole by one write call
// under the output's own lock.
class Output {
public:
    Output(int fd, bool owns) : fd_(fd), owns_(owns) {}
    // Standard output is passed with owns false and stays open. A log file is closed when the last
    // OutputSet that refers to it goes, so a thread still in emit with the old set can finish its
    // write after a reconfiguration.
    ~Output() {
        if (owns_ && fd_ >= 0) ::close(fd_);
    }
    // The newline is added before the lock is taken, and the lock is held until the whole line is
    // out, so a short write that needs another turn of the loop cannot let another thread's line
    // in between.
    void write_line(std::string line) {
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            // A signal that interrupts the write is no failure and the same bytes are tried again.
            // Any other error drops the rest of the line, since a logging failure has nowhere to
            // be reported.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    bool owns_;
    std::mutex mutex_;
};

enum class Form { EarlyText, Text, Json };

// Published as a whole and const from then on, so a reader sees the console, its form and the file
// from the same configuration. To change one of them, build a new set and store it.
struct OutputSet {
    std::shared_ptr<Output> console;
    Form console_form = Form::EarlyText;
    std::shared_ptr<Output> file;  // always JSON
};

// The outputs live until the process ends (never destroyed at exit, so a
// server thread still logging while the process winds down finds them).
std::shared_ptr<Output> stdout_output() {
    static auto* out = new std::shared_ptr<Output>(std::make_shared<Output>(STDOUT_FILENO, false));
    return *out;
}

// Until configure_structured_logging runs, the set is standard output in the early text form with
// no file, so records logged during start-up are still shown.
std::atomic<std::shared_ptr<const OutputSet>>& current_outputs() {
    static auto* outputs = new std::atomic<std::shared_ptr<const OutputSet>>(
        std::make_shared<const OutputSet>(OutputSet{stdout_output(), Form::EarlyText, nullptr}));
    return *outputs;
}

std::atomic<int>& root_level() {
    static std::atomic<int> level{spdlog::level::info};
    return level;
}

// Relaxed order is enough because the level guards no other data; a thread may at worst apply the
// former level for a moment after a change.
bool level_enabled(spdlog::level::level_enum level) { return level >= root_level().load(std::memory_order_relaxed); }

// Does not test the level: StructuredLogger::log and BridgeSink do so before they call. The loaded
// pointer keeps this set alive to the end of the call even if another is stored meanwhile.
void emit(const Record& r) {
    auto set = current_outputs().load();
    std::string json;
    // The JSON line is built once and shared by console and file, and not at all when only text is
    // wanted. The console gets a copy because the file, written last, takes the string itself.
    if (set->console_form == Form::Json || set->file) json = json_line(r);
    if (set->console) {
        if (set->console_form == Form::Json) set->console->write_line(json);
        else set->console->write_line(text_line(r, set->console_form == Form::EarlyText));
    }
    if (set->file) set->file->write_line(std::move(json));
}

// Lines that reach spdlog's default logger go the same way.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!level_enabled(msg.level)) return;
        emit({msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// The console lines of the program's named logs, written in the JSON form.
class JsonFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line = json_line({msg.time, msg.level,
                                      std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                      std::string_view(msg.payload.data(), msg.payload.size())});
        // A custom formatter must supply the line end itself, as the sink writes the buffer
        // unchanged.
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

void json_console_for_named_logs() {
    try {
        (void)logging_config::get_logger();  // the default log is set up before it is changed
    } catch (...) {
    }
    for (const char* name : {"Tavernil", "app"}) {
        auto lg = logging_config::logger(name);
        for (auto& s : lg->sinks()) {
            // Only standard output sinks found inside a dist_sink_mt are changed. Sinks of other
            // kinds, such as files, keep their formatter, and a logger whose sinks are not grouped
            // this way is left as it is.
            auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s);
            if (!dist) continue;
            for (auto& inner : dist->sinks())
                if (std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(inner))
                    inner->set_formatter(std::make_unique<JsonFormatter>());
        }
    }
}

bool is_secret_key(std::string_view key) {
    std::string k = text::lower(key);
    // These parts match anywhere in the name, so "api_token" and "session_id" both count as
    // secret.
    for (const char* part : {"token", "password", "passwd", "senha", "secret", "api_key", "apikey", "signature",
                             "credential", "authorization", "session", "csrf"})
        if (k.find(part) != std::string::npos) return true;
    // These short words must be the whole name, because as parts they would also hide harmless
    // parameters: "monkey" contains "key" and "author" contains "auth".
    for (const char* whole : {"key", "pwd", "pass", "auth", "sig"})
        if (k == whole) return true;
    return false;
}

spdlog::level::level_enum level_for_status(int status) {
    if (status >= 500) return spdlog::level::err;
    if (status >= 400) return spdlog::level::warn;
    return spdlog::level::info;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- correlation ids ----

std::string get_correlation_id() { return tl_correlation_id; }

// The id is taken as given; is_acceptable_correlation_id is a separate test for the caller to make
// on an id that came from outside.
std::string set_correlation_id(std::string_view cid) {
    tl_correlation_id = cid.empty() ? new_correlation_id() : std::string(cid);
    return tl_correlation_id;
}

void clear_correlation_id() { tl_correlation_id.clear(); }

std::string new_correlation_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::uint64_t bits = rng();
    // The text starts as twelve dashes, so skipping index 8 leaves the separator in place. The
    // other eleven positions each use up four bits, 44 of the 64 drawn. The generator is per
    // thread, so no lock is needed.
    std::string out(12, '-');
    for (int i = 0; i < 12; ++i) {
        if (i == 8) continue;
        out[i] = hex[bits & 15];
        bits >>= 4;
    }
    return out;
}

bool is_acceptable_correlation_id(std::string_view cid) {
    if (cid.empty() || cid.size() > 64) return false;
    // The loop variable is unsigned because isalnum is undefined for negative values, which bytes
    // from 0x80 up would be as signed char.
    for (unsigned char c : cid)
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

// The previous id is saved in the initialiser, before the body overwrites it. Scopes may nest, but
// each must end on the thread that began it and in reverse order, or a wrong id is put back.
CorrelationScope::CorrelationScope(std::string_view cid) : previous_(tl_correlation_id) {
    id_ = set_correlation_id(cid);
}

CorrelationScope::~CorrelationScope() { tl_correlation_id = previous_; }

// ---- set-up ----

bool env_flag(const std::optional<std::string>& value) {
    // An unset variable is false, and so is any word outside the three: " Yes " is true after
    // trimming and lowering, "on" is false.
    if (!value) return false;
    std::string v = text::lower(text::trim(*value));
    return v == "1" || v == "true" || v == "yes";
}

void configure_structured_logging(std::string_view level, bool json_output, const std::optional<std::string>& log_file) {
    // A name that is no level ("verbose") is INFO; the record says which level holds.
    const auto lvl = logging_config::level_from_name(level);

    OutputSet set;
    set.console = stdout_output();
    set.console_form = json_output ? Form::Json : Form::Text;
    std::string file_problem;
    if (log_file && !log_file->empty()) {
        try {
            fs::path p(*log_file);
            if (p.has_parent_path()) fs::create_directories(p.parent_path());
            // O_APPEND puts each write at the current end of the file, so earlier content is kept.
            // O_CLOEXEC keeps the descriptor out of programs the process starts.
            int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error(p.string() + ": " + std::strerror(errno));
            set.file = std::make_shared<Output>(fd, true);
        } catch (const std::exception& e) {
            // A folder or file that cannot be made does not stop the set-up: the console still
            // works, and the problem is kept until the new outputs are in force and can carry the
            // warning.
            file_problem = e.what();
        }
    }
    current_outputs().store(std::make_shared<const OutputSet>(std::move(set)));
    root_level().store(lvl);

    auto root = std::make_shared<spdlog::logger>("root", std::make_shared<BridgeSink>());
    // The logger passes everything so that root_level(), tested in BridgeSink, is the one place
    // that decides; spdlog's own default of info would drop debug lines before they got there.
    root->set_level(spdlog::level::trace);
    spdlog::set_default_logger(root);
    if (json_output) json_console_for_named_logs();

    StructuredLogger startup("startup");
    startup.info("Structured logging configured",
                 {{"json_output", json_output},
                  {"log_level", level_name(lvl)},
                  {"log_file", log_file ? Json(*log_file) : Json(nullptr)}});
    if (!file_problem.empty()) startup.warning("Log file could not be opened: " + file_problem);
}

// ---- loggers ----

StructuredLogger::StructuredLogger(std::string name) : name_(std::move(name)) {}

bool StructuredLogger::enabled(spdlog::level::level_enum level) const { return level_enabled(level); }

void StructuredLogger::log(spdlog::level::level_enum level, std::string_view message, const Json& fields,
                           const std::string& exception_text) const {
    // Tested before the clock is read or anything is formatted, so a disabled level costs little.
    // Failures beyond this point are swallowed, so that logging cannot break the work being
    // logged.
    if (!level_enabled(level)) return;
    try {
        emit({std::chrono::system_clock::now(), level, name_, message,
              fields.is_object() && !fields.empty() ? &fields : nullptr,
              exception_text.empty() ? nullptr : &exception_text});
    } catch (...) {
    }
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
    // log tests the level again, but leaving here saves building the fields and masking the query
    // for a record that would be dropped.
    if (!level_enabled(level)) return;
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
    static const StructuredLogger business("business");
    Json fields = {{"event_type", std::string(event_type)}, {"company_id", text_or_null(company_id)}};
    // Details are copied after the two standard fields, so a detail called event_type or
    // company_id replaces the standard value. Details that are not an object are ignored.
    if (details.is_object())
        for (auto it = details.begin(); it != details.end(); ++it) fields[it.key()] = it.value();
    business.info("Business event: " + std::string(event_type), fields);
}

std::string mask_query(std::string_view raw_query) {
    std::string out;
    size_t start = 0;
    // The bound includes the size itself so that an empty piece after a final "&" is still visited
    // and the text keeps its shape: "a=1&" comes back as "a=1&".
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        std::string_view piece =
            raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (start > 0) out.push_back('&');
        size_t eq = piece.find('=');
        std::string_view raw_key = piece.substr(0, eq);
        // The name is decoded only for the test, so "%74oken=abc" is recognised as token, but it
        // is written back as it came: "%74oken=***". A piece without "=" has no value to hide and
        // is copied whole.
        if (eq != std::string_view::npos && is_secret_key(url_decode(raw_key))) out.append(raw_key).append("=***");
        else out.append(piece);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

}  // namespace server::structured_logging
