// Test entry of the GUI tests: an isolated environment and one QApplication on
// the offscreen platform for the whole process.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "documents/pdf/photo_cache.hpp"
#include "support/test_env.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    test_support::TestEnv process_env;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    photo_cache::init_library();  // before any worker thread, as the program does
    QApplication app(argc, argv);
    // Many windows of the tests name a company without a token: the pairing
    // watchdog would force its window over them. The tests of the watchdog
    // turn it on for themselves.
    ui::_set_pairing_watch_enabled(false);
    return RUN_ALL_TESTS();
}
