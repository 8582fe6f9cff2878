#include "ui/kit/ui_timers.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/logging_config.hpp"
#include "ui/kit/ui_mailbox.hpp"

namespace ui {

struct UiTimers::State {
    QPointer<QObject> owner;
    std::unordered_map<TimerId, QPointer<QTimer>> pending;
    TimerId last_id = 0;
};

namespace {

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging_config::log_ignored(e);
    } catch (...) {
        logging_config::log_ignored("erro desconhecido em callback de timer");
    }
}

}  // namespace

UiTimers::UiTimers() : state_(std::make_shared<State>()) {}

UiTimers::~UiTimers() {
    for (auto& [id, timer] : state_->pending) {
        if (timer) timer->deleteLater();
    }
    state_->pending.clear();
    state_->owner = nullptr;
}

void UiTimers::set_owner(QObject* owner) { state_->owner = owner; }

bool UiTimers::owner_alive() const { return !state_->owner.isNull(); }

TimerId UiTimers::after(int ms, std::function<void()> fn) {
    if (!state_->owner || !fn) return 0;
    auto* timer = new QTimer(state_->owner);
    timer->setSingleShot(true);
    // Precise timers keep the order of due times that the start-up schedule relies on.
    timer->setTimerType(Qt::PreciseTimer);
    const TimerId id = ++state_->last_id;
    state_->pending.emplace(id, timer);
    std::weak_ptr<State> weak = state_;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, id, timer, fn = std::move(fn)] {
        if (auto s = weak.lock()) s->pending.erase(id);
        timer->deleteLater();
        run_guarded(fn);
    });
    timer->start(ms < 0 ? 0 : ms);
    return id;
}

bool UiTimers::cancel(TimerId& id) {
    const TimerId which = id;
    id = 0;
    if (which == 0) return false;
    auto it = state_->pending.find(which);
    if (it == state_->pending.end()) return false;
    QPointer<QTimer> timer = it->second;
    state_->pending.erase(it);
    if (!timer) return false;
    timer->stop();
    timer->deleteLater();
    return true;
}

bool UiTimers::pending(TimerId id) const {
    auto it = state_->pending.find(id);
    return it != state_->pending.end() && it->second && it->second->isActive();
}

std::size_t UiTimers::pending_count() const {
    std::size_t n = 0;
    for (const auto& [id, timer] : state_->pending) n += (timer && timer->isActive()) ? 1 : 0;
    return n;
}

int UiTimers::remaining_ms(TimerId id) const {
    auto it = state_->pending.find(id);
    if (it == state_->pending.end() || !it->second || !it->second->isActive()) return -1;
    return it->second->remainingTime();
}

namespace {

// Work handed to the UI thread waits here, behind a mutex. The toolkit's queued
// call only says "take the next one": it carries no data, so nothing written by
// the worker is read through the toolkit's own queue, whose locking a race
// detector (and a reader of this code) cannot see.
struct UiMailbox {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

UiMailbox& mailbox() {
    static UiMailbox box;
    return box;
}

void run_next_posted() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mailbox().mutex);
        if (mailbox().tasks.empty()) return;
        fn = std::move(mailbox().tasks.front());
        mailbox().tasks.pop_front();
    }
    run_guarded(fn);
}

}  // namespace

void post_to_ui_thread(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app || !fn) return;
    {
        std::lock_guard lock(mailbox().mutex);
        mailbox().tasks.push_back(std::move(fn));
    }
    // One call per task, in order: each takes the oldest one.
    QMetaObject::invokeMethod(
        app, [] { run_next_posted(); }, Qt::QueuedConnection);
}

void UiTimers::post(std::function<void()> fn) const {
    if (!fn) return;
    std::weak_ptr<State> weak = state_;
    post_to_ui_thread([weak, fn = std::move(fn)] {
        auto s = weak.lock();
        if (!s || !s->owner) return;
        fn();
    });
}

UiTimers::Poster UiTimers::poster() const {
    std::weak_ptr<State> weak = state_;
    return [weak](std::function<void()> fn) {
        if (!fn) return;
        post_to_ui_thread([weak, fn = std::move(fn)] {
            auto s = weak.lock();
            if (!s || !s->owner) return;
            fn();
        });
    };
}

}  // namespace ui
