/*
 * Checks that an INFO record gets an empty module prefix.
 */
#include <gtest/gtest.h>
#include "orvelle/log.hpp"
TEST(LogFormatter, Placeholder) { EXPECT_EQ(orvelle::log::LogFormatter::module_prefix(orvelle::log::Level::INFO, "x"), ""); }
