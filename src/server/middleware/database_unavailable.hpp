#pragma once
// What a request gets while the database cannot answer: 503 with
// {"detail": kDetail}, never a login redirect or a "not found" that the
// missing answer would otherwise turn into.
//
// The database code notes on the request's thread that the database did not
// answer in time (or was known not to); App::handle clears the note as each
// request begins. The gate answers 503 instead of its refusal when the note is
// there, and the layer below turns any other answer that is not a success
// into 503.

#include "server/web/app.hpp"

namespace server::database_unavailable {

inline constexpr const char* kDetail = "Banco de dados indisponível. Tente novamente em instantes.";

// This thread's note for the request being handled.
void note();
bool noted();
void clear();

// 503 {"detail": kDetail} with "Retry-After".
Response response();

}  // namespace server::database_unavailable

namespace server::middleware {

// Layer, inside the refusal answer: an answer of 300 or more to a request
// during which the database did not answer becomes the 503 above.
Response answer_database_unavailable(Request& request, const Next& next);

}  // namespace server::middleware
