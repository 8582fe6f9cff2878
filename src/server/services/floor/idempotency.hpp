#pragma once
// Writes the floor apps may send again. A phone keeps a write in its outbox
// until it sees the answer; when the answer was lost on the way (a dead spot on
// the slaughter floor), the app sends the same write with the same
// "Idempotency-Key" header, and the server answers what it answered the first
// time without writing again:
//
//     return idempotency::run_once(request, company, [&] { return insert(request); });
//
// A key is 1 to 64 characters of [A-Za-z0-9_-], kept for one company and route
// for 24 hours, in memory only (a restart forgets every key). At most 10,000
// keys a company and 200,000 in all: the oldest go first. A key whose write is
// still running makes the second request wait for the first one's answer.
// Answers that wrote nothing and may go through on another try are not kept:
// 409 (the user was asked to confirm) and 5xx (the store failed).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/web/http.hpp"

namespace server::floor::idempotency {

inline constexpr const char* kHeader = "Idempotency-Key";
inline constexpr std::chrono::hours kLifetime{24};
inline constexpr std::size_t kMaxPerCompany = 10000;
inline constexpr std::size_t kMaxTotal = 200000;

// True for a key of the accepted form.
bool valid_key(std::string_view key);

// `write` once per key: without the header it just runs; with a key of another
// form the answer is 400 {"success": false, "message": "Idempotency-Key inválida"}.
// An ApiError thrown by `write` is answered (and kept) like a returned answer.
Response run_once(const Request& request, const std::string& company, const std::function<Response()>& write);

// Keys kept now (running writes included), and forgetting them all (tests).
std::size_t size();
void forget_all();

}  // namespace server::floor::idempotency
