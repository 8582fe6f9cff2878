/*
 * Starts a Cloudflare or Localtunnel client as a child process and watches its output until it
 * prints a public URL, reports an error or runs out of time. Detached reader threads fill a
 * shared, mutex-guarded ClientOutput, which the launch loops poll by position. On success the
 * running process is handed to the caller with its URL; on failure it is stopped and an error text
 * is returned. The code also finds the Cloudflare client, downloading it on Windows with a
 * checksum test, and builds the subdomain that Localtunnel asks for.
 */
#include "sync/tunnel_launchers.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "sync/cloud_link.hpp"
#include "sync/pairing.hpp"

namespace tunnel_launchers {

namespace {

using Clock = std::chrono::steady_clock;

auto log() { return logging_config::get_logger("desktop_tunnel_manager"); }

std::string lower(std::string s) {
    // The cast matters for bytes above 127, such as UTF-8 text: std::tolower is undefined for
    // negative values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains_ci(const std::string& text, const std::string& lower_needle) {
    // Only the text is lowered here, so a needle containing capitals would never match.
    return lower(text).find(lower_needle) != std::string::npos;
}

std::string env_text(const char* name) {
    const auto v = platform::get_env(name);
    // Unset and blank variables both come back as an empty string, so callers need only one test.
    return v ? text::trim(*v) : std::string();
}

bool loopback_allowed() { return !env_text("OUTGOING_ALLOW_LOOPBACK").empty(); }

std::string quick_domain() {
    const std::string d = env_text("CLOUDFLARE_QUICK_TUNNEL_DOMAIN");
    // The result is a bare domain in lower case; _quick_tunnel_url_in escapes it before putting it
    // in a regular expression.
    return d.empty() ? "trycloudflare.com" : lower(d);
}

std::chrono::milliseconds scaled(double seconds) {
    // The 5 ms floor keeps polling loops from spinning when the scale is tiny: at scale 0.001, 25
    // s becomes 25 ms, while 0.2 s would truncate to 0 and is raised to 5 ms.
    return std::chrono::milliseconds(std::max<long long>(5, static_cast<long long>(seconds * _wait_scale() * 1000)));
}

void pause(double seconds) { std::this_thread::sleep_for(scaled(seconds)); }

std::string joined_tail(const std::vector<std::string>& lines, std::size_t n) {
    std::string out;
    // Starts at the last n lines: 15 lines with n = 12 start at index 3. A list with no text at
    // all gives the fixed "sem saida" instead of an empty diagnostic.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += " | ";
        out += lines[i];
    }
    return out.empty() ? "sem saida" : out;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // High half of the byte first, so 0xAF becomes "af"; the digits are lower case, which is
        // why an expected checksum is lowered before it is compared.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string digest_hex(const char* algorithm, std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Any name other than "MD5" selects SHA-256. A failed digest gives an empty string.
    const EVP_MD* type = std::string_view(algorithm) == "MD5" ? EVP_md5() : EVP_sha256();
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, type, nullptr) != 1) return "";
    return hex(md, len);
}

// SHA-256 of a file read in pieces; "" when it cannot be read.
std::string file_sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return "";
    }
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read is usually short and ends the loop, yet its bytes still count, so gcount
        // decides what is hashed rather than the stream state.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return hex(md, len);
}

// One reader per stream: lines until the stream closes, then the descriptor is closed.
void start_reader(int fd, bool error_stream, std::shared_ptr<ClientOutput> output) {
    // The thread is detached and holds its own reference to the output, so it may outlive the
    // launch. It goes on draining the pipe after a URL is found; otherwise a talkative client
    // would block once the pipe was full.
    std::thread([fd, error_stream, output] {
        std::string pending;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is retried; taking it for the end would lose the rest
            // of the stream.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read can hold several lines or only part of one, so complete lines are cut off
            // and the remainder waits in pending for the next read.
            while ((nl = pending.find('\n')) != std::string::npos) {
                output->add(error_stream, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            // A client printing without line ends must not grow this forever.
            if (pending.size() > 64 * 1024) pending.clear();
        }
        // A final line without a line end is still delivered; it may be the client's only error
        // message.
        if (!pending.empty()) output->add(error_stream, pending);
        ::close(fd);
        // Must come after the last add, because wait_readers takes this count to mean that no more
        // lines will arrive.
        output->reader_done();
    }).detach();
}

// When the spawn fails, process stays invalid, output stays null and error holds the reason, so
// callers test process.valid() before they touch output.
struct Started {
    platform::ChildProcess process;
    std::shared_ptr<ClientOutput> output;
    std::string error;
};

Started start_client(const std::vector<std::string>& argv) {
    Started s;
    auto spawned = platform::spawn_process({.argv = argv, .capture_output = true});
    if (!spawned.ok) {
        s.error = spawned.error;
        return s;
    }
    s.process = spawned.process;
    s.output = std::make_shared<ClientOutput>();
    // Each open stream gets its own reader, so a client filling one pipe cannot hold up the
    // reading of the other.
    if (spawned.stderr_fd >= 0) start_reader(spawned.stderr_fd, true, s.output);
    if (spawned.stdout_fd >= 0) start_reader(spawned.stdout_fd, false, s.output);
    return s;
}

// The Cloudflare meaning of one line: an error ends the launch, a URL ends it well.
struct LineVerdict {
    bool error = false;
    std::string error_text;
    std::string url;
};

// The line must not be empty, since its first character is read unchecked; _launch_cloudflare
// skips empty lines before calling.
LineVerdict read_cloudflare_line(const std::string& line, const std::string& channel) {
    LineVerdict v;
    if (line.front() == '{') {
        if (const auto j = json_utils::parse(line); j && j->is_object()) {
            if (lower(json_utils::get_text(*j, "level")) == "error") {
                v.error = true;
                const std::string code = json_utils::get_text(*j, "status_code");
                std::string message = json_utils::get_text(*j, "message");
                if (message.empty()) message = json_utils::get_text(*j, "error");
                // Codes containing 429 or 1015 get the shared rate-limit message in place of the
                // client's own text.
                if (code.find("429") != std::string::npos || code.find("1015") != std::string::npos)
                    v.error_text = kRateLimitMessage;
                else v.error_text = message.empty() ? "Erro do Cloudflare no canal " + channel : message;
                return v;
            }
            // The message field is tried first. If it holds no URL, the whole raw line is searched
            // below, which also covers plain text and a URL in another field.
            v.url = _quick_tunnel_url_in(json_utils::get_text(*j, "message"));
            if (!v.url.empty()) return v;
        }
    }
    v.url = _quick_tunnel_url_in(line);
    return v;
}

// Consulted only after a launch has ended without a URL, to replace the general diagnostic with
// the rate-limit message.
bool rate_limit_words(const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
        const std::string low = lower(l);
        if (low.find("429") != std::string::npos || low.find("1015") != std::string::npos ||
            low.find("too many requests") != std::string::npos || low.find("rate limit") != std::string::npos)
            return true;
    }
    return false;
}

// Guards last_download_attempt. Both are used only in the Windows branch of
// _get_cloudflared_exe_path, hence the maybe_unused marks.
[[maybe_unused]] std::mutex& download_mutex() {
    static std::mutex m;
    return m;
}
[[maybe_unused]] double last_download_attempt = 0;

std::string url_without_slash(std::string url) {
    url = text::trim(url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// ---- ClientOutput ----

void ClientOutput::add(bool error_stream, std::string line) {
    // Trimming also removes the carriage return left by Windows line ends, and it happens before
    // the lock is taken to keep the locked part short.
    line = text::trim(line);
    std::lock_guard lock(mutex_);
    if (!keeping_) return;
    (error_stream ? err_ : out_).push_back(line);
    // The line is kept twice: per stream for since, and in arrival order across both streams for
    // the diagnostics.
    all_.push_back(std::move(line));
}

void ClientOutput::stop_keeping() {
    // Called once a URL is found. The readers keep reading, but add drops what they bring, so a
    // tunnel that runs for days does not pile up lines in memory.
    std::lock_guard lock(mutex_);
    keeping_ = false;
}

std::vector<std::string> ClientOutput::since(bool error_stream, std::size_t from) const {
    std::lock_guard lock(mutex_);
    const auto& v = error_stream ? err_ : out_;
    // The caller passes the number of lines it has already seen and adds the size of each result,
    // so every line is returned once. Nothing new gives an empty list.
    if (from >= v.size()) return {};
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
}

std::vector<std::string> ClientOutput::all() const {
    std::lock_guard lock(mutex_);
    return all_;
}

void ClientOutput::reader_done() {
    std::lock_guard lock(mutex_);
    ++readers_done_;
}

bool ClientOutput::wait_readers(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // Two means both stdout and stderr have closed. If either stays open, for instance
            // because a grandchild inherited it, the wait ends at the limit with false.
            if (readers_done_ >= 2) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- the client's lookup ----

double _wait_scale() {
    // Multiplies the launch waits that pass through scaled. Unset, blank or unreadable text means
    // 1.0, and the lower bound of 0.001 rules out zero and negative waits.
    const std::string v = env_text("TUNNEL_LAUNCH_WAIT_SCALE");
    if (v.empty()) return 1.0;
    try {
        return std::max(0.001, std::stod(v));
    } catch (...) {
        return 1.0;
    }
}

fs::path find_on_path(const std::string& name) {
    const std::string path = env_text("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further colon, find returns npos and min turns it into the end of the text.
        // The last entry is therefore still tried, and start then passes path.size() and ends the
        // loop.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        // An empty entry is skipped rather than read as the current folder.
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

fs::path _project_root() { return utils::get_app_path(); }

fs::path _get_cloudflared_exe_path() {
    std::error_code ec;
    // On Windows this copy in the application folder wins over PATH, and a download is the last
    // resort. Elsewhere only PATH is searched, and an empty path means not found.
    const fs::path own = utils::get_app_path() / "cloudflared.exe";
#ifdef _WIN32
    if (fs::is_regular_file(own, ec)) return own;
#endif
    for (const char* name : {"cloudflared.exe", "cloudflared"})
        if (fs::path found = find_on_path(name); !found.empty()) return found;
#ifdef _WIN32
    {
        // At most one download attempt per 60 seconds. The time is stored before the download
        // starts, so failures count too. The lock is released before the download, so a concurrent
        // caller gets an empty path at once instead of waiting.
        std::lock_guard lock(download_mutex());
        const double now = static_cast<double>(std::time(nullptr));
        if (now - last_download_attempt < 60) return {};
        last_download_attempt = now;
    }
    return _download_cloudflared();
#else
    (void)own;
    return {};
#endif
}

bool _has_cloudflared() {
    try {
        // This is more than a query: on Windows the lookup can start a download and block until it
        // ends.
        return !_get_cloudflared_exe_path().empty();
    } catch (...) {
        return false;
    }
}

fs::path _download_cloudflared(const fs::path& folder) {
    constexpr std::uintmax_t kMaxBytes = 100ull * 1024 * 1024;
    const fs::path dir = folder.empty() ? utils::get_app_path() : folder;
    const fs::path target = dir / "cloudflared.exe";
    const auto fail = [](const std::string& why) {
        log()->error("Falha ao baixar cloudflared: {}", why);
        return fs::path();
    };
    const std::string url = env_text("CLOUDFLARED_DOWNLOAD_URL");
    const std::string expected = lower(env_text("CLOUDFLARED_SHA256"));
    // Both the address and the checksum must be configured; without a checksum nothing is fetched,
    // as the file could not be verified.
    if (url.empty() || expected.empty()) return fail("checksum não configurado");
    const auto parts = http_client::parse_url(url);
    const bool loopback_http = parts && parts->scheme == "http" && loopback_allowed() &&
                               (parts->host == "127.0.0.1" || parts->host == "localhost");
    if (!parts || (parts->scheme != "https" && !loopback_http)) return fail("endereço não é https");
    log()->info("Baixando cloudflared.exe...");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The bytes go to a temporary name so that a partial or rejected file never appears as
    // cloudflared.exe, which the lookup would accept on sight.
    const fs::path temp = files::temporary_name(target);
    const auto reply = http_client::perform({.method = "GET", .url = url, .download_to = temp, .timeout_seconds = 30});
    // Once the transfer has been tried, every failure goes through here so that the temporary file
    // is removed; fail alone is for the checks before it.
    const auto discard = [&](const std::string& why) {
        std::error_code rm;
        fs::remove(temp, rm);
        return fail(why);
    };
    if (!reply.error.empty()) return discard(reply.error);
    if (reply.status != 200) return discard("HTTP " + std::to_string(reply.status));
    const auto size = fs::file_size(temp, ec);
    if (ec) return discard(ec.message());
    // Exactly 100 MiB still passes. The size is measured on the finished file, not during the
    // transfer.
    if (size > kMaxBytes) return discard("arquivo maior que 100 MiB");
    if (file_sha256(temp) != expected) return discard("checksum não confere");
    fs::permissions(temp, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                    ec);
    // Comes last, after the size and checksum tests, so the final name only ever receives a
    // verified download.
    fs::rename(temp, target, ec);
    if (ec) return discard(ec.message());
    log()->info("cloudflared.exe baixado para {}", target.string());
    return target;
}

// ---- launches ----

void _terminate_process(const platform::ChildProcess& process) {
    try {
        // An invalid process is ignored, so error paths may call this even when nothing was
        // started. A stop that throws falls back to kill, and no exception leaves the function.
        if (process.valid()) process.stop(std::chrono::seconds(3));
    } catch (...) {
        try {
            process.kill();
        } catch (...) {}
    }
}

std::string _quick_tunnel_url_in(const std::string& line) {
    const std::string domain = quick_domain();
    // A line that mentions ".tgz" is ignored as a whole, even if it also names the tunnel domain.
    if (!contains_ci(line, domain) || contains_ci(line, ".tgz")) return "";
    // Puts a backslash before each character that is not a letter or digit, so the dot in
    // "trycloudflare.com" matches only a dot.
    std::string escaped;
    for (char c : domain) {
        if (!std::isalnum(static_cast<unsigned char>(c))) escaped.push_back('\\');
        escaped.push_back(c);
    }
    // At least one label is required before the domain, so the bare domain is no match. The
    // loopback setting additionally admits http and a port number.
    const std::string pattern = loopback_allowed() ? "https?://[A-Za-z0-9-]+\\." + escaped + "(:[0-9]+)?"
                                                   : "https://[A-Za-z0-9-]+\\." + escaped;
    std::smatch m;
    const std::regex re(pattern, std::regex::icase);
    if (!std::regex_search(line, m, re)) return "";
    return url_without_slash(m.str(0));
}

Launch _launch_cloudflare(const LaunchContext& context) {
    const std::string& channel = context.channel;
    Launch out;
    const fs::path exe = _get_cloudflared_exe_path();
    std::error_code ec;
    // Only an absolute path is checked for existence here.
    if (exe.empty() || (exe.is_absolute() && !fs::exists(exe, ec))) {
        out.error = "cloudflared.exe nao encontrado para inicializacao automatica.";
        return out;
    }
    // Declared outside the try block so that the handler below can still stop a client that was
    // already started.
    Started s;
    try {
        const int port = context.resolve_port ? context.resolve_port() : 8000;
        s = start_client(
            {exe.string(), "tunnel", "--url", "http://127.0.0.1:" + std::to_string(port), "--output", "json"});
        if (!s.process.valid()) throw std::runtime_error(s.error);
        const auto deadline = Clock::now() + scaled(25);
        std::size_t seen_err = 0, seen_out = 0;
        while (true) {
            // Sampled before the output is read: when the client has exited, this pass still
            // collects its last lines before the loop ends. Testing afterwards could miss a URL or
            // error printed just before the exit.
            const bool exited = !s.process.alive();
            if (exited) s.output->wait_readers(scaled(0.5));
            for (bool err_stream : {true, false}) {
                auto& seen = err_stream ? seen_err : seen_out;
                const auto lines = s.output->since(err_stream, seen);
                seen += lines.size();
                for (const auto& line : lines) {
                    if (line.empty()) continue;
                    const LineVerdict v = read_cloudflare_line(line, channel);
                    if (v.error) {
                        // The first error line ends the launch at once, without waiting for the
                        // deadline.
                        _terminate_process(s.process);
                        out.error = v.error_text;
                        return out;
                    }
                    if (!v.url.empty()) {
                        // From here the process belongs to the caller and is left running; only
                        // the collecting of its output stops.
                        s.output->stop_keeping();
                        out.process = s.process;
                        out.url = v.url;
                        return out;
                    }
                }
            }
            if (exited || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(scaled(0.2));
        }
        const auto lines = s.output->all();
        // Reached on exit or timeout without a URL. The lines were copied just before, and the
        // client is stopped so that it does not linger after a failed launch.
        _terminate_process(s.process);
        if (rate_limit_words(lines)) {
            out.error = kRateLimitMessage;
            return out;
        }
        const std::string diagnostic = joined_tail(lines, 12);
        log()->warn("Cloudflare [{}] falhou. Saida: {}", channel, diagnostic);
        out.error = "Cloudflare nao retornou URL em 25s. Diagnostico: " + diagnostic;
        return out;
    } catch (const std::exception& e) {
        _terminate_process(s.process);
        out.error = "Erro ao iniciar Cloudflare no canal " + channel + ": " + e.what();
        return out;
    }
}

Launch _launch_localtunnel(const std::string& config_value, const LaunchContext& context) {
    const std::string& channel = context.channel;
    Launch out;
    const std::string subdomain = _build_localtunnel_subdomain(config_value, channel);
    // Collects the lines of all attempts, so the final diagnostic can also show what earlier ones
    // printed.
    std::vector<std::string> received;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Started s;
        try {
            const std::string port = std::to_string(context.resolve_port ? context.resolve_port() : 8000);
            // By argv, never through a shell: the subdomain is typed by a user.
            const fs::path script = _project_root() / "node_modules" / "localtunnel" / "bin" / "lt.js";
            std::error_code ec;
            std::vector<std::string> argv;
            // A copy of localtunnel inside the project is preferred and run through node;
            // otherwise an lt command on PATH is used. A missing program throws and so counts as a
            // failed attempt.
            if (fs::is_regular_file(script, ec)) {
                const fs::path node = find_on_path("node");
                if (node.empty()) throw std::runtime_error("node não encontrado no PATH");
                argv = {node.string(), script.string(), "--port", port, "--subdomain", subdomain};
            } else {
                const fs::path lt = find_on_path("lt");
                if (lt.empty()) throw std::runtime_error("comando lt não encontrado no PATH");
                argv = {lt.string(), "--port", port, "--subdomain", subdomain};
            }
            s = start_client(argv);
            if (!s.process.valid()) throw std::runtime_error(s.error);
            const auto deadline = Clock::now() + scaled(20);
            std::size_t seen_out = 0, seen_err = 0;
            bool next_attempt = false;
            while (!next_attempt) {
                const bool exited = !s.process.alive();
                if (exited) s.output->wait_readers(scaled(0.5) * 2);
                const auto outs = s.output->since(false, seen_out);
                const auto errs = s.output->since(true, seen_err);
                seen_out += outs.size();
                seen_err += errs.size();
                received.insert(received.end(), outs.begin(), outs.end());
                received.insert(received.end(), errs.begin(), errs.end());
                std::string url;
                for (const auto* lines : {&outs, &errs})
                    for (const auto& line : *lines)
                        if (url.empty() && contains_ci(line, "your url is")) {
                            const auto is = line.find("is:");
                            // Skips the three characters of "is:" and trims the rest, so "your url
                            // is: X/" gives X. Without "is:" the URL stays empty and polling goes
                            // on.
                            url = url_without_slash(is == std::string::npos ? "" : line.substr(is + 3));
                        }
                if (!url.empty()) {
                    // The service may hand out another name when the requested one is taken. The
                    // first two attempts then stop the client and try again after a pause; the
                    // third accepts whatever URL came.
                    if (url.find(subdomain) != std::string::npos || attempt == 3) {
                        s.output->stop_keeping();
                        out.process = s.process;
                        out.url = url;
                        return out;
                    }
                    _terminate_process(s.process);
                    pause(1.5);
                    break;
                }
                // Only the newest line of this pass is tested, stderr before stdout. An error
                // there ends the whole launch, with no further attempts.
                const std::string last = !errs.empty() ? errs.back() : (!outs.empty() ? outs.back() : "");
                if (contains_ci(last, "error") || contains_ci(last, "econnrefused")) {
                    _terminate_process(s.process);
                    out.error = "Localtunnel: " + last;
                    return out;
                }
                if (exited) break;
                // A timeout ends this attempt only; the next one starts a new client with a fresh
                // 20-second limit, also scaled.
                if (Clock::now() >= deadline) {
                    _terminate_process(s.process);
                    break;
                }
                std::this_thread::sleep_for(scaled(0.15));
            }
            _terminate_process(s.process);
        } catch (const std::exception& e) {
            _terminate_process(s.process);
            // Exceptions in the first two attempts lead to a pause and another try; only the third
            // one is reported.
            if (attempt == 3) {
                out.error = "Erro ao iniciar Localtunnel no canal " + channel + ": " + e.what();
                return out;
            }
            pause(1);
        }
    }
    out.error =
        "Timeout ao capturar URL do Localtunnel no canal " + channel + ". Diagnostico: " + joined_tail(received, 8);
    return out;
}

// ---- the subdomain ----

std::string _slug_seed(const std::string& seed) {
    std::string slug;
    for (char c : lower(seed))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') slug.push_back(c);
    // Long seeds and those with a dash are replaced by 16 hexadecimal digits of their MD5, which
    // bounds the length. "ABC123" becomes the prefix plus "abc123"; a seed with no usable
    // characters leaves the prefix alone.
    if (slug.size() > 24 || slug.find('-') != std::string::npos) slug = digest_hex("MD5", slug).substr(0, 16);
    return slug.empty() ? "quelmaro" : "quelmaro-" + slug;
}

std::string _default_subdomain_seed() {
    std::string seed;
    try {
        // The company id comes first, then the machine id, then the current time. The last keeps a
        // launch possible but gives a different name at another second.
        seed = text::upper(db_server_sync::_get_local_company_id());
    } catch (...) {}
    if (seed.empty()) {
        try {
            seed = pairing::get_machine_id();
        } catch (...) {}
    }
    if (seed.empty()) seed = std::to_string(std::time(nullptr));
    return _slug_seed(seed);
}

std::string _build_localtunnel_subdomain(const std::string& config_value, const std::string& channel) {
    std::string base = text::trim(config_value);
    if (base.empty()) base = _default_subdomain_seed();
    std::string out;
    for (char c : lower(base))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
    // The "app" channel uses the bare name. Others get their channel as a suffix unless it is
    // already there: with channel "api", both "loja" and "loja-api" give "loja-api".
    if (channel == "app") return out;
    const std::string suffix = "-" + channel;
    if (out.size() < suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0)
        out += suffix;
    return out;
}

}  // namespace tunnel_launchers
