#pragma once
// GTAs sent from phones and the web office into the entry form.
//
// A payload reaches the desktop by two roads: the hand-off file
// "gta_prefill_payload.json" that the desktop's own web server writes in the
// program folder, or the company's prefill slot on the hosted server. A
// one-second poll and a slower loop (which also merges the remote record
// buffer) read both; only the UI thread touches the form.
//
// Both loops claim the hand-off file by renaming it to a name of their own
// before reading it, so one payload is read by one reader only; a payload seen
// by both roads (same signature and import time as the last one applied) fills
// the form once.

#include <filesystem>
#include <map>
#include <string>

#include "core/text/json_utils.hpp"

namespace ui {

class MainWindow;

inline constexpr const char* GTA_PREFILL_FILE_NAME = "gta_prefill_payload.json";
inline constexpr const char* GTA_PREFILL_INVALID_SUFFIX = ".invalido";
// Received buffer rows merged into one species file in one pass, at most.
inline constexpr std::size_t BUFFER_ROWS_PER_PASS = 5000;

// Arms the one-second prefill poll.
void _schedule_gta_prefill_poll(MainWindow& w);
// Start-up clean of stale prefills; runs on a background thread.
void _clean_render_prefill(MainWindow& w);
// Starts the slow loop (prefills and the remote record buffer); returns at once.
void pull_render_curral(MainWindow& w);
// One pass of the slow loop; reschedules itself.
void check_remote_buffer(MainWindow& w);

// "gta_prefill_payload.json" in the program folder.
std::filesystem::path gta_prefill_file();
// The payload of the hand-off file (claimed, read and removed), or an empty
// object. A file that is not JSON is set aside as "<file>.invalido".
Json _pop_local_gta_prefill();
// "GTA|source_url" trimmed of bars; "" when the payload names neither.
std::string _gta_prefill_signature(const Json& payload);
// Why the payload must be dropped ("" when it may be applied).
std::string _gta_prefill_skip_reason(const MainWindow& w, const Json& payload);
bool _should_skip_gta_prefill(const MainWindow& w, const Json& payload);
// UI thread: fills the entry form and acknowledges the payload.
void _apply_remote_gta_prefill(MainWindow& w, const Json& payload);
// Any thread: tells the hosted server the payload arrived.
void _ack_remote_gta_prefill(const Json& payload);
// {"X-API-Token": token} of the paired company, or empty.
std::map<std::string, std::string> _get_local_api_headers();

// Merges received buffer records into a species record file under the store
// lock: a received row equal in every column to a local row (or to one merged
// before it) is dropped, the others are appended after the local rows, which
// stay where they are. At most BUFFER_ROWS_PER_PASS received records are taken.
// Answers the number of rows appended, or -1 when the file could not be
// written.
long merge_buffer_records(const std::filesystem::path& file, const Json& records);

}  // namespace ui
