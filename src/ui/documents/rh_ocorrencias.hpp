#pragma once
// Occurrence photos brought from the hosted server into the local folder.

namespace ui {

class MainWindow;

// One sync round; re-arms itself every 60 s.
void sync_ocorrencias_from_server(MainWindow& w);

}  // namespace ui
