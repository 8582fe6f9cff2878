#pragma once
// Which general fields of the entry form are shown ("visibility_config.json").

namespace ui {

class MainWindow;

// Merges the stored settings into config_visibility.
void load_visibility_config(MainWindow& w);

}  // namespace ui
