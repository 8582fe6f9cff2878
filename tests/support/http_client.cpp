#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace test_support {

namespace {

size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        headers->emplace_back(name, value);
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new answer (after a 100 Continue) starts over
    }
    return size * n;
}

}  // namespace

std::string HttpResult::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return "";
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers, long timeout_seconds) {
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

namespace {

// Binds `fd` to a loopback port the kernel picks and answers the port.
int bind_to_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int kernel_chosen_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = bind_to_loopback(fd);
    ::close(fd);
    return port;
}

// Whether a listener could take the port on every address right now.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The first port of the kernel's ephemeral range (bind to port 0 and outgoing
// connections take theirs there).
int ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return (in >> low) ? low : 0;
}

// Where every test process locks the ports it drew (not TMPDIR: each test
// has its own); empty when it cannot be made.
const std::filesystem::path& lock_dir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = "/tmp/tavernil-test-ports-" + std::to_string(::getuid());
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        return std::filesystem::is_directory(d, ec) ? d : std::filesystem::path();
    }();
    return dir;
}

// The lock of one port, -1 when another process holds it (or the file fails).
int lock_port(int port) {
    const std::string file = (lock_dir() / std::to_string(port)).string();
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Without the range or the locks: a run the kernel's pick starts, free now.
int kernel_chosen_run(int n) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int base = kernel_chosen_port();
        bool all = true;
        for (int p = base; p < base + n && all; ++p) all = p <= 65535 && bindable(p);
        if (all) return base;
    }
    return 0;
}

}  // namespace

// A port the kernel picked was free only at that moment: another test program
// running beside this one may be handed the same number before our server
// binds it, and then a readiness check answers from the wrong server. So the
// ports come from just below the ephemeral range, each one locked (flock on a
// file of its own) for the life of the process that drew it.
int free_port_run(int n) {
    static std::mutex mutex;
    static std::vector<int> held;  // the lock files, open until the process ends
    static const int high = ephemeral_low();
    constexpr int kSpan = 12000;
    if (n < 1 || high < kSpan + 2048 || lock_dir().empty()) return kernel_chosen_run(std::max(n, 1));
    std::lock_guard lock(mutex);
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in_span(high - kSpan, high - n);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int base = in_span(pick);
        std::vector<int> locks;
        bool all = true;
        for (int p = base; p < base + n && all; ++p) {
            const int fd = lock_port(p);
            if (fd >= 0) locks.push_back(fd);
            all = fd >= 0 && bindable(p);
        }
        if (all) {
            held.insert(held.end(), locks.begin(), locks.end());
            return base;
        }
        for (int fd : locks) ::close(fd);
    }
    return kernel_chosen_run(n);
}

int free_port() { return free_port_run(1); }

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_to_loopback(fd_)) {}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

bool wait_for_http(const std::string& url, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = http_request("GET", url, "", {}, 2);
        if (r.status > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace test_support
