#include "ff2/format.h"
#include <gtest/gtest.h>
namespace fmt = hlff2::format;
TEST(Format, VersionText) { EXPECT_EQ(fmt::VersionText(21500), "2.1500"); }
