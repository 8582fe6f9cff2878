#pragma once
// The server's start-up sequence, run once when a server starts and before it
// answers its first request: tenant database, desktop registry, tunnel
// watchdog, history store, restores, task queue, feature flags. Every step is
// isolated; nothing here ever stops the server.

namespace server::startup {

void lifespan();

}  // namespace server::startup
