// Test entry of the GUI tests: an isolated environment and one QApplication on
// the offscreen platform for the whole process.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "support/test_env.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    test_support::TestEnv process_env;
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
