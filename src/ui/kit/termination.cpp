/*
 * Turns SIGTERM and SIGINT into an ordinary close of a window. The signal handler writes to a
 * pipe, and a notifier on the UI thread reads it and calls close().
 */
#include "ui/kit/termination.hpp"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace ui {

#ifndef _WIN32
namespace {

// The handler only writes a byte: the UI thread reads it and closes the window.
int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    const char byte = 1;
    // write() is among the few calls allowed in a signal handler; Qt calls are not. The pipe is
    // non-blocking, so a full one drops the byte instead of stalling.
    [[maybe_unused]] auto n = ::write(g_termination_pipe[1], &byte, 1);
}

}  // namespace

void route_termination_to_close(QWidget* target) {
    if (!target) return;
    if (g_termination_pipe[0] < 0) {
        if (::pipe(g_termination_pipe) != 0) return;
        for (int fd : g_termination_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    auto* notifier = new QSocketNotifier(g_termination_pipe[0], QSocketNotifier::Read, target);
    QPointer<QWidget> guard = target;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [guard] {
        char buf[16];
        // Drains the pipe, so several signals waiting together cause one close.
        while (::read(g_termination_pipe[0], buf, sizeof buf) > 0) {}
        if (guard) guard->close();
    });
    // Installed last, once the pipe the handler writes to exists.
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}
#else
void route_termination_to_close(QWidget*) {}
#endif

}  // namespace ui
