#pragma once
// Handing work from any thread to the UI thread.

#include <functional>

namespace ui {

// Runs `fn` on the UI thread at a next turn of the event loop, after every
// function posted before it; any thread may call it. The function waits in a
// queue of ours behind a mutex: the toolkit's queued call that wakes the UI
// thread carries no data, so nothing a worker wrote is read through the
// toolkit's own queue, whose locking a race detector cannot see.
void post_to_ui_thread(std::function<void()> fn);

}  // namespace ui
