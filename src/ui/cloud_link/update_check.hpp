#pragma once
// The desktop's update check: asks the hosted server for the latest release
// 8 s after the window is built (armed by the main window), then every 6 hours,
// and on demand from the options menu's "Atualizações"; offers a newer release
// in the update window. The request runs on a thread of its own; every window
// is built on the UI thread.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "ui/kit/ui_timers.hpp"

class QDialog;
class QWidget;

namespace ui {

class MainWindow;

inline constexpr int _DESKTOP_UPDATE_CHECK_MS = 21600000;

// The check's state on the main window.
struct UpdateCheckState {
    TimerId _update_check_after_id = 0;  // the pending automatic check
};

// Three whole numbers (major, minor, patch) of a version text: each "."
// piece keeps only its digits (none counts 0), padded or cut to three; any
// failure gives (0, 0, 0).
std::array<long, 3> _parse_version_tuple(std::string_view text);

// The manifest's address: "t" and "v" percent-encoded.
std::string _update_check_url(const std::string& base, long long now_seconds, const std::string& version);

// What "Baixar agora" does when the program does not run from its package
// (and the download-error window's "Baixar manualmente"): the default browser.
// Tests replace it.
std::function<void(const std::string& url)>& _open_in_browser();
// Whether this is the packaged program ("_internal" beside the executable); tests replace it.
std::function<bool()>& _is_packaged();

// The update window; `ao_baixar` runs after "Baixar agora" closed it.
QDialog* abrir_janela_atualizacao(QWidget* parent, const std::string& versao_atual, const std::string& versao_nova,
                                  const std::string& notas, const std::string& download_url,
                                  std::function<void()> ao_baixar);
void _mostrar_ja_atualizado(MainWindow& w);
void _mostrar_erro_verificacao(MainWindow& w);

}  // namespace ui
