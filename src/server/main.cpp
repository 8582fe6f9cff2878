#include "server/main.hpp"

#include "logging_config.hpp"
#include "platform/platform.hpp"
#include "server/http_server.hpp"
#include "server/routes/geral.hpp"

namespace server {

void App::add_route(std::string method, std::string path, Handler handler) {
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

Response App::handle(Request& request) const {
    for (const auto& r : routes_) {
        if (r.path == request.path && (r.method == request.method || (r.method == "GET" && request.method == "HEAD")))
            return r.handler(request);
    }
    return Response::json(404, {{"detail", "Not Found"}});
}

std::shared_ptr<App> build_app() {
    auto app = std::make_shared<App>();
    routes::geral::register_routes(*app);
    return app;
}

void ServerControl::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    if (server_) server_->stop();
}

bool ServerControl::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

void ServerControl::attach(HttpServer* server) {
    std::lock_guard lock(mutex_);
    server_ = server;
    if (stop_requested_) server_->stop();
}

void ServerControl::detach() {
    std::lock_guard lock(mutex_);
    server_ = nullptr;
}

int _find_free_port(int base, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        int p = base + i;
        if (p > 0 && p < 65536 && port_is_free(static_cast<std::uint16_t>(p))) return p;
    }
    return base;
}

void run_server_blocking(const std::string& host, int port, bool allow_port_fallback, ServerControl* control) {
    auto log = logging_config::get_logger("server");
    if (port <= 0) port = 8000;
    if (allow_port_fallback) port = _find_free_port(port, 10);
    platform::set_env("PORT", std::to_string(port));

    auto app = build_app();
    HttpServer http([app](Request& r) { return app->handle(r); });
    if (control) control->attach(&http);
    try {
        if (port > 65535) throw std::runtime_error("porta inválida: " + std::to_string(port));
        http.run(host, static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        if (control) control->detach();
        log->error("Falha ao iniciar o servidor HTTP: {}", e.what());
        throw;
    }
    if (control) control->detach();
}

void start_server(const std::string& host, int port) {
    std::thread([host, port] {
        try {
            run_server_blocking(host, port, true);
        } catch (...) {
        }
    }).detach();
}

}  // namespace server
