/*
 * Builds the handler that answers requests for files under one folder. The closure owns its copy
 * of the folder path and works through its refusals in order: method, hidden name, path
 * resolution, file type. Only then does it compare the client's cached tag and answer 304 or the
 * file itself.
 */
#include "server/web/static_files.hpp"

#include <sys/stat.h>

#include <ctime>

namespace server::static_files {

namespace {

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

Handler make_handler(std::filesystem::path folder) {
    return [folder = std::move(folder)](Request& request) -> Response {
        if (request.method != "GET" && request.method != "HEAD") {
            Response r = Response::text(405, "Method Not Allowed");
            r.set_header("Allow", "GET, HEAD");
            return r;
        }
        const std::string name = request.path_param("path").value_or("");
        // Hidden files (".env", ".gitkeep") are never part of the web apps.
        if (name.starts_with('.') || name.find("/.") != std::string::npos) return Response::not_found();
        auto target = resolve_inside(folder, name);
        if (!target) return Response::not_found();
        struct stat st {};
        if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Response::not_found();

        // The tag joins modification time in nanoseconds and size, both in hex, so a change to
        // either gives a new tag. The quotes belong to the tag.
        char etag[64];
        std::snprintf(etag, sizeof etag, "\"%llx-%llx\"",
                      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec,
                      static_cast<unsigned long long>(st.st_size));
        const std::string last_modified = http_date(st.st_mtim.tv_sec);
        // Searching for the quoted tag inside the header also accepts a list of tags and the weak
        // form with a W/ prefix.
        if (auto inm = request.header("If-None-Match"); inm && inm->find(etag) != std::string::npos) {
            Response r;
            r.status = 304;
            r.set_header("ETag", etag);
            r.set_header("Last-Modified", last_modified);
            return r;
        }
        Response r = Response::from_file(*target);
        if (r.status == 200) {
            r.set_header("ETag", etag);
            r.set_header("Last-Modified", last_modified);
        }
        return r;
    };
}

}  // namespace server::static_files
