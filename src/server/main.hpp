#pragma once
// The web application: its routes and the two ways to run it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http.hpp"

namespace server {

class HttpServer;

// A route table: the first route whose method and path match answers.
class App {
public:
    void add_route(std::string method, std::string path, Handler handler);
    Response handle(Request& request) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The application with every route of this program.
std::shared_ptr<App> build_app();

// Lets another thread (a signal watcher, a test) stop a running server.
class ServerControl {
public:
    void request_stop();
    bool stop_requested() const;

private:
    friend void run_server_blocking(const std::string&, int, bool, ServerControl*);
    void attach(HttpServer* server);
    void detach();
    mutable std::mutex mutex_;
    HttpServer* server_ = nullptr;
    bool stop_requested_ = false;
};

// Serves the application on the calling thread until the server stops. With the
// fall-back it takes the first free port of port..port+9. Writes the chosen port
// into PORT. Throws std::runtime_error (after logging it) when it cannot start.
void run_server_blocking(const std::string& host = "0.0.0.0", int port = 8000, bool allow_port_fallback = true,
                         ServerControl* control = nullptr);

// The desktop's way: run_server_blocking on a detached thread that swallows every error.
void start_server(const std::string& host = "0.0.0.0", int port = 8000);

// First port of base..base+attempts-1 that binds on all interfaces; base when none does.
int _find_free_port(int base, int attempts = 10);

}  // namespace server
