#pragma once

namespace build_info {

// The identifier of this build: GIT_COMMIT at build time, else the short commit hash.
// The health answer carries it so desktops recognise their own program's server.
const char* build_tag();

}  // namespace build_info
