#pragma once
// Work the program leaves running on threads of its own (uploads, pushes,
// registrations) and the program's end. A detached thread that is still in a
// request or a pause when `exit` runs would meet libraries already torn down
// (OpenSSL's, the loggers) and crash the exit. So each such thread holds a
// `background::Job` while it works; once the end has begun, pauses return at
// once, the HTTP client refuses new requests and breaks off those under way,
// and the end waits (up to 3 s) for the jobs to finish before the libraries go.

namespace background {

// Marks the current work as a background job for its lifetime.
class Job {
public:
    Job();
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
};

// Whether the program's end has begun.
bool exiting();
// Sleeps `seconds`; false at once (or as soon as it happens) when the end has begun.
bool sleep_unless_exiting(double seconds);
// Begins the end: run by an exit handler (set up with the first job and by
// the HTTP client once its libraries are loaded, so it runs before theirs).
// Waits for the jobs; a second call returns at once.
void begin_exit();
// Registers `begin_exit` as an exit handler now (those registered last run first).
void register_exit_handler();

}  // namespace background
