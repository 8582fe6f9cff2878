// The only translation unit that sees the HTTP framework (RESTinio on asio).

#include "server/web/http_server.hpp"

#include <restinio/all.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <vector>
#include <thread>

namespace server {

namespace {

struct Traits : public restinio::default_traits_t {
    using logger_t = restinio::null_logger_t;
};
using RestServer = restinio::http_server_t<Traits>;

std::string method_text(const restinio::http_method_id_t& m) { return std::string(m.c_str()); }

Request to_request(const restinio::request_handle_t& req) {
    Request r;
    const auto& h = req->header();
    r.method = method_text(h.method());
    r.path = url_decode(std::string(h.path()), false);
    r.raw_query = std::string(h.query());
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name()), std::string(f.value()));
    r.body = req->body();
    const auto& ep = req->remote_endpoint();
    r.peer_ip = ep.address().to_string();
    r.peer_loopback = ep.address().is_loopback();
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6());
        r.peer_ip = v4.to_string();
        r.peer_loopback = v4.is_loopback();
    }
    return r;
}

}  // namespace

struct HttpServer::Impl {
    Handler handler;
    unsigned threads;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
};

HttpServer::HttpServer(Handler handler, unsigned threads) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // One I/O thread per core (at least four, so a slow route never holds the
    // whole server on a small machine).
    impl_->threads = threads ? threads : std::max(4u, std::thread::hardware_concurrency());
}

HttpServer::~HttpServer() = default;

void HttpServer::run(const std::string& host, std::uint16_t port) {
    Handler handler = impl_->handler;
    auto request_handler = [handler](restinio::request_handle_t req) {
        Response resp;
        bool head = false;
        try {
            Request r = to_request(req);
            head = r.method == "HEAD";
            resp = handler(r);
        } catch (...) {
            resp = Response::text(500, "Internal Server Error");
        }
        const restinio::http_status_line_t status{
            restinio::http_status_code_t{static_cast<std::uint16_t>(resp.status)}, reason_phrase(resp.status)};
        if (head) {
            // The headers of the GET answer, its length, and no body.
            auto builder = req->create_response<restinio::user_controlled_output_t>(status);
            for (auto& [k, v] : resp.headers) builder.append_header(k, v);
            builder.set_content_length(static_cast<std::size_t>(resp.content_length()));
            return builder.done();
        }
        auto builder = req->create_response(status);
        for (auto& [k, v] : resp.headers) builder.append_header(k, v);
        if (resp.file) {
            try {
                builder.set_body(restinio::sendfile(resp.file->string()));
            } catch (...) {
                auto failed = req->create_response(restinio::status_internal_server_error());
                failed.append_header("Content-Type", "text/plain; charset=utf-8");
                failed.set_body("Internal Server Error");
                return failed.done();
            }
        } else {
            builder.set_body(std::move(resp.body));
        }
        return builder.done();
    };

    RestServer rest{restinio::own_io_context(), [&](auto& settings) {
                        settings.address(host)
                            .port(port)
                            .request_handler(request_handler)
                            .handle_request_timeout(std::chrono::seconds(300))
                            .read_next_http_message_timelimit(std::chrono::seconds(120))
                            .write_http_response_timelimit(std::chrono::seconds(120))
                            .max_pipelined_requests(16)
                            .incoming_http_msg_limits(
                                restinio::incoming_http_msg_limits_t{}.max_body_size(512ull * 1024 * 1024))
                            .socket_options_setter([](auto& options) {
                                options.set_option(asio::ip::tcp::no_delay{true});
                            });
                    }};
    // The io threads run until the server is stopped; opening happens on them,
    // so a bind failure comes back here as an exception.
    asio::io_context& io = rest.io_context();
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < impl_->threads; ++i) pool.emplace_back([&io] { io.run(); });
    auto finish = [&] {
        work.reset();
        io.stop();
        for (auto& t : pool) t.join();
    };

    std::promise<void> opened;
    asio::post(io, [&] {
        try {
            rest.open_sync();
            opened.set_value();
        } catch (...) {
            opened.set_exception(std::current_exception());
        }
    });
    try {
        opened.get_future().get();
    } catch (const std::exception& e) {
        finish();
        throw std::runtime_error(std::string("não foi possível abrir ") + host + ":" + std::to_string(port) + ": " +
                                 e.what());
    }

    {
        std::unique_lock lock(impl_->mutex);
        impl_->cv.wait(lock, [&] { return impl_->stop_requested; });
    }
    std::promise<void> closed;
    asio::post(io, [&] {
        try {
            rest.close_sync();
        } catch (...) {
        }
        closed.set_value();
    });
    closed.get_future().wait();
    finish();
}

void HttpServer::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->cv.notify_all();
}

bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec) return false;
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    acceptor.close();
    return !ec;
}

}  // namespace server
