#pragma once
// The pairing window "Vincular Empresa - QUELMARO": the user pastes the desktop
// token and the confirmation password shown on the company's web settings;
// the window asks the hosted server (pairing::pair, on a thread of its own),
// shows the company found and, once confirmed, stores the pairing.
//
// Three uses: forced and on its own before any main window exists (start-up
// of an unpaired desktop: a cancel ends the program), forced and modal over a
// hidden main window when the link is lost, and optional from the menu entry
// "Re-vincular Desktop". Logs under "Tavernil.pairing_window"; nothing secret.

#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ui {

class PairingWindow {
public:
    // No parent: a window of its own; else a modal child of `parent`. The
    // server is `server_url`, else pairing::get_server_url(), trimmed and
    // without a trailing "/".
    explicit PairingWindow(QWidget* parent = nullptr, std::optional<std::string> server_url = std::nullopt,
                           bool forced = false);
    ~PairingWindow();
    PairingWindow(const PairingWindow&) = delete;
    PairingWindow& operator=(const PairingWindow&) = delete;

    // Shows the window and waits until it is closed; answers `completed`.
    bool run();

    bool completed = false;
    const std::string& server() const { return server_; }
    bool busy() const { return busy_; }
    QDialog* window() const { return window_; }

    // The steps of the window, in the order a pairing runs through them.
    void _connect();
    void _on_failure(const std::string& message);
    void _on_success(const Json& answer, const std::string& token);
    void _on_close();

private:
    void _build_ui(bool forced);
    void _set_busy(bool busy);
    void _set_status(const std::string& text, const char* colour);

    std::string server_;
    bool forced_ = false;
    bool busy_ = false;
    QPointer<QDialog> window_;
    QLineEdit* token_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* cancel_ = nullptr;
    // Lets a pairing answer that arrives after the window is gone be dropped.
    std::shared_ptr<QPointer<QDialog>> alive_;
};

// Replaces the text of `entry` by its upper-case form, the cursor kept where
// it was; nothing when the text is upper case already.
void _upper_entry(QLineEdit* entry);

}  // namespace ui
