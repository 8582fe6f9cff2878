#pragma once
// The UI timers of the main window. Every timer is armed on the root window and
// dies with it, so a self-re-arming timer stops by itself once the window is
// gone. A pending timer is named by a TimerId; window fields ending in
// "_after_id" keep one (0 when nothing is pending), and re-arming first cancels
// the pending one:
//
//     w.timers.cancel(w._stats_after_id);
//     w._stats_after_id = w.timers.after(300, [&w] { atualizar_estatisticas(w); });
//
// after() and cancel() are for the UI thread. post() is the one call a worker
// thread may make: it runs the function on the UI thread at the next turn of
// the event loop, or drops it when the root window is gone.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace ui {

using TimerId = std::uint64_t;  // 0: no timer

class UiTimers {
public:
    UiTimers();
    ~UiTimers();
    UiTimers(const UiTimers&) = delete;
    UiTimers& operator=(const UiTimers&) = delete;

    // The object timers are armed on (the root window). Until it is set, and
    // after it is destroyed, nothing can be armed.
    void set_owner(QObject* owner);
    bool owner_alive() const;

    // Runs fn once, ms milliseconds from now (0: at the next turn of the loop).
    // Returns 0, and arms nothing, when the owner is gone. An exception escaping
    // fn is logged and dropped.
    TimerId after(int ms, std::function<void()> fn);
    TimerId after_idle(std::function<void()> fn) { return after(0, std::move(fn)); }

    // Cancels the timer named by id, if still pending, and sets id to 0.
    // Answers whether a pending timer was cancelled.
    bool cancel(TimerId& id);

    bool pending(TimerId id) const;
    std::size_t pending_count() const;
    // Milliseconds until a pending timer fires; -1 when it is not pending.
    int remaining_ms(TimerId id) const;

    // Any thread: runs fn on the UI thread soon, unless the owner is gone by then.
    void post(std::function<void()> fn) const;
    // A copy of post() that a worker thread may keep after the window object is
    // gone: it drops what it is given once the root window no longer exists.
    using Poster = std::function<void(std::function<void()>)>;
    Poster poster() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ui
