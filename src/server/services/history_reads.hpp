#pragma once
// The three reads of the history database the web apps browse: the snapshots
// ("backups") of a species, the records of one snapshot, and the snapshots in
// which a brand or a GTA occurs.
//
// Every read goes the same way: a live entry of the response cache
// (history_rows) answers at once; on the hosted server the company's
// registered desktop is asked next on its "consulta" channel (a signed GET of
// the same path, with the relay's back-off), since it answers from the live
// file; then the SQLite copy "banco_rastreabilidade.db" of the company's data
// folder. No server-side history store runs beside this server, so each read
// that reaches the file says so in the log, once a minute per file.
//
// Every answer is a JSON array, and every failure answers [] (a file that
// cannot be read is logged as an error, once a minute per file): the hosted
// server's relay counts an error status against the whole desktop, and the
// pending-record services read [] as "nothing found". The file is opened
// read-only and every value reaches SQL as a bound parameter.
//
// The company is the current one of the calling thread (the web server sets
// it per request); on the hosted server nothing is read, relayed or cached
// without one.

#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace server::history_reads {

inline constexpr double kDatesTtl = 12, kDataTtl = 15, kSearchTtl = 20;
inline constexpr long long kDefaultLimit = 10, kMaxLimit = 500;
// The longest search text taken (longer is refused by the route).
inline constexpr std::size_t kMaxQueryLength = 200;

// Trimmed, accents dropped, upper case: "Suíno", "suino" -> "SUINO".
std::string history_species_key(std::string_view species);
// The "especie" values a query accepts: the known spellings of pigs and cattle
// and the requested text itself (trimmed); empty entries dropped.
std::vector<std::string> species_candidates(std::string_view species);
// 10 for 0 or less, at most 500.
long long effective_limit(long long limit);

// [{"ts", "date", "count": 1}], newest first.
Json get_history_dates(const std::string& species, long long limit);
// The records of the snapshot whose "ts_referencia" is exactly `ts`.
Json get_history_data(const std::string& species, const std::string& ts);
// [{"ts", "date"}] of the matching snapshots, newest first.
Json search_history(const std::string& species, const std::string& query);

// Forgets when each file's log lines were last written.
void reset_for_tests();

}  // namespace server::history_reads
