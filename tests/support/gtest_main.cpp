// Test entry: the whole process runs inside an isolated environment, so a test
// that forgets its own TestEnv still never touches the real user's folders.

#include <gtest/gtest.h>

#include "support/test_env.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    test_support::TestEnv process_env;
    return RUN_ALL_TESTS();
}
