#pragma once
// The one embedded Python interpreter of the process, which runs the document
// models' scripts.
//
// Threading rules (every user of the interpreter follows them):
// - The interpreter starts once per process, at the first ensure_started() from
//   any thread (the desktop may call it early, at start-up). It is started on a
//   small thread of its own that lives as long as the process and gives the
//   interpreter lock (GIL) away right after starting, so that any worker thread
//   can take it. The interpreter is never finalised: it ends with the process.
// - Code that touches Python objects takes the lock on its own thread
//   (pybind11::gil_scoped_acquire) for as long as it works with them, and lets
//   it go (pybind11::gil_scoped_release) while it blocks in C++: file or network
//   I/O, or a callback that waits for the UI.
// - Nothing Python runs on the UI thread: the desktop registers its UI thread
//   with set_ui_thread() once the application object exists, and the model runs
//   refuse to run there (a script may block waiting for the UI).
//
// The interpreter starts isolated from the environment (PYTHONPATH, PYTHONHOME
// and the like are ignored, no user site folder, no script folder on the path,
// no signal handlers of its own, no bytecode files written), so nothing outside
// the program decides which code a model run imports.

#include <thread>

#include "core/op_result.hpp"

namespace python_runtime {

// Starts the interpreter when it has not started yet and answers whether it
// runs; the failure of a start is answered again to every later call (with the
// interpreter's own message). Safe to call from any thread, any number of times.
OpResult ensure_started();

// True once the interpreter runs.
bool is_started();

// Registers the UI thread (the thread that created the application object).
void set_ui_thread(std::thread::id id = std::this_thread::get_id());

// True on the registered UI thread; false everywhere when none was registered.
bool is_ui_thread();

}  // namespace python_runtime
