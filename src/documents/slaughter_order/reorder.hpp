#pragma once
// The slaughter order's call back into whoever sets the order of the cities
// (the desktop's city reorder dialog, through a document model): it is asked
// once, after the records are grouped by city and before any box is built.
// The model runner hands a script the same callback under these names.

#include <functional>
#include <optional>
#include <string>

#include "core/text/json_utils.hpp"

namespace descida {

// What the callback is asked with, as JSON.
struct ReorderRequest {
    Json cities = Json::array();  // city keys in order of first appearance
    Json totals;                  // city key -> its record items; null when not given
    std::string weekday_key;      // "0" (Monday) to "6"; "" when not given
    std::string first_dt;         // the first record's moment, "%Y-%m-%d %H:%M:%S"; "" when not given
};

// Answers nothing (or an empty list) to cancel, a list of city keys, or
// {"cities", "ferro_orders", "ferro_moved"}. May block while the user decides;
// may throw, and the run then ends with the exception's text.
using ReorderCallback = std::function<std::optional<Json>(const ReorderRequest&)>;

}  // namespace descida
