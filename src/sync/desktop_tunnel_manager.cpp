#include "sync/tunnel_launchers.hpp"
