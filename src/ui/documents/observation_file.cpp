/*
 * Reads and replaces the shared observation text, and keeps in the main window a wall-clock
 * deadline that marks recent typing.
 */
#include "ui/documents/observation_file.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/config/config.hpp"
#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "ui/main_window.hpp"

namespace ui::obs_file {

namespace fs = std::filesystem;

double now_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool typing_hold_active(const MainWindow& w) { return now_epoch() < w._obs_editing_until.load(); }

// Each call moves the deadline forward: typing at 100.0 holds until just before 110.0, and typing
// again at 104.0 extends it to 114.0.
void start_typing_hold(MainWindow& w) { w._obs_editing_until = now_epoch() + TYPING_HOLD_S; }

bool exists() {
    std::error_code ec;
    return fs::exists(config::get_company_obs_temp_path(), ec);
}

std::optional<std::string> read_observation() {
    const fs::path path = config::get_company_obs_temp_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::string();
    auto content = json_utils::read_text(path);
    if (!content) return std::nullopt;
    // A leading UTF-8 byte order mark is three bytes and no part of the observation, so it goes
    // before trimming.
    if (content->starts_with("\xEF\xBB\xBF")) content->erase(0, 3);
    return text::upper(text::trim(*content));
}

OpResult write_observation(const std::string& text) {
    const fs::path path = config::get_company_obs_temp_path();
    std::error_code ec;
    // The error code is not looked at; the result returned is that of the write alone.
    fs::create_directories(path.parent_path(), ec);
    return database::write_file_atomic(path, text);
}

}  // namespace ui::obs_file
