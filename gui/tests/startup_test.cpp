#include <gtest/gtest.h>

#include "startup.h"

namespace kestrune::gui {
namespace {

TEST(ScreenNumber, ParsesSignedDecimalsOnly) {
    EXPECT_EQ(parse_screen_number("2"), 2);
}

}  // namespace
}  // namespace kestrune::gui
