#pragma once
// The static folder of the web apps, mounted under "/static": files only (no
// folder listing), content type by file name, names resolved inside the folder
// only (".." segments and links pointing out are refused with 404), ETag and
// Last-Modified with 304 answers for a client's cached copy. Hidden files
// (a name segment beginning with ".") are not served.

#include <filesystem>

#include "server/web/app.hpp"

namespace server::static_files {

// A mount handler for the folder (GET and HEAD; any other method answers 405).
Handler make_handler(std::filesystem::path folder);

}  // namespace server::static_files
