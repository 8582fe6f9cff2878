#pragma once
// Start-up: the splash card shown while the window is fitted behind it, and the
// deferred data load that runs once the event loop turns.
//
// Behind the card the window takes the whole screen fully transparent, lets the
// form fitting settle the widget scale, is maximised and settles once more; then
// the card closes and the finished window appears maximised with the keyboard
// focus. The off-screen check runs at most 10 times 150 ms apart and the
// on-screen step at most 10 times 200 ms apart, so the window always appears.

#include <QPointer>

#include <optional>

#include "ui/kit/splash_screen.hpp"
#include "ui/kit/ui_timers.hpp"

namespace ui {

class MainWindow;

// Shows the splash, starts the pairing watchdog and the periodic token check,
// and arms the hidden adaptation (50 ms) and the splash close poll (60 ms).
// Called once by the constructor while the root window is hidden.
void exibir_splash_screen(MainWindow& w);
// The steps of the hidden adaptation, each armed by the one before.
void _start_hidden_adaptation(MainWindow& w);
void _adapt_and_reveal(MainWindow& w);
void _check_scale_settled(MainWindow& w);
void _settle_onscreen(MainWindow& w);
// Makes the root window fully transparent again (a change of window state may
// reset it) and handles the pending layout work.
void _ensure_main_invisible(MainWindow& w);
void _mark_splash_ready(MainWindow& w);
// Shows the finished window maximised, opaque, with the keyboard focus.
void _reveal_main_window(MainWindow& w);
// The deferred data load (armed by the constructor 100 ms ahead): the name lists
// and options menu, the day's observation, the corral-sheet observation and photo
// maps, the polls, and the field visibility 1 s later.
void initialize_data(MainWindow& w);

// Whether the form scale moved between two readings: only when both exist and
// differ by more than 0.005.
bool escala_mudou(std::optional<double> atual, std::optional<double> anterior);

// State of the start-up.
struct SplashState {
    QPointer<SplashScreen> splash;
    bool _splash_ready_to_close = false;
    int _adapt_tries = 0;
    std::optional<double> _adapt_prev_scale;
    int _settle_tries = 0;
    TimerId fit_after_id = 0;  // pending refit after a resize
    bool refit_bound = false;
};

}  // namespace ui
