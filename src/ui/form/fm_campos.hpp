#pragma once
// Which general fields of the entry form are shown ("visibility_config.json" in
// the program folder), and the brand description looked up in the cattle
// record file.

#include <filesystem>
#include <optional>
#include <string>

#include "core/op_result.hpp"

namespace ui {

class MainWindow;

// "visibility_config.json" in the program folder.
std::filesystem::path visibility_config_path();
// Merges every key of the stored object into config_visibility; a missing,
// unreadable or malformed file (or one that holds anything but an object)
// leaves the mapping as it was.
void load_visibility_config(MainWindow& w);
// Writes the whole mapping on one line, non-ASCII escaped, in its order,
// replacing the file atomically (the program folder is created first). A
// failure leaves the old file as it was and is answered, not shown.
OpResult save_visibility_config(MainWindow& w);
// Shows or hides, per key of config_visibility, the form field of that key and
// its label (for "municipio" also the "Nº:" box); a hidden field keeps its
// place for a later show. Nothing happens before the form is built.
void apply_visibility_config(MainWindow& w);
// Describes a brand from the first cattle record whose "FERRO" equals it:
// "<brand> <observation>", else "<brand> <corral>" with " (<m>M <f>F)",
// " (<m>M)" or " (<f>F)" after it, else the brand alone. Nothing without the
// file, without such a record, or on an error (logged).
std::optional<std::string> buscar_info_ferro_csv(MainWindow& w, const std::string& ferro);

}  // namespace ui
