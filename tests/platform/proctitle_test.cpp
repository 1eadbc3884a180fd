/*
 * Checks that setting the process title shortens it and leaves the saved start arguments
 * unchanged.
 */
#include <gtest/gtest.h>

#include "kel/proctitle.hpp"

TEST(ProcTitle, SetsTheTaskNameAndKeepsTheStartArguments) {
    ASSERT_FALSE(kel::process_argv().empty());
    std::string program = kel::process_argv()[0];
    kel::setproctitle("AlignWorkerStopAck");
    EXPECT_EQ(kel::getproctitle(), "AlignWorkerStop");  // the kernel keeps 15 bytes
    EXPECT_EQ(kel::process_argv()[0], program);
}
