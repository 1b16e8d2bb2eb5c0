// Test entry: logs go to an in-memory sink that tests can read.
#include <gtest/gtest.h>

#include "test_support.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::install_log_capture();
    return RUN_ALL_TESTS();
}
