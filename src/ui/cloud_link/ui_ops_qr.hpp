#pragma once
// The periodic upload of the corral-data archive.

namespace ui {

class MainWindow;

inline constexpr int AUTO_SYNC_DADOS_CURRAL_FIRST_MS = 60000;
inline constexpr int AUTO_SYNC_DADOS_CURRAL_EVERY_MS = 300000;

// Cancels a pending archive upload and arms the next one 60 s later; each run
// starts the upload in the background and arms the next 300 s later, for as
// long as the root window exists.
void _schedule_auto_sync_dados_curral(MainWindow& w);

}  // namespace ui
