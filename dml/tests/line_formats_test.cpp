#include "line_formats.h"

#include <gtest/gtest.h>

namespace tavorin::dml {
namespace {

// Text from outside (adapter names, runtime messages) is escaped into the
// lines; numbers keep their exact formats.
TEST(LineFormats, EscapeTextAndFormatNumbers) {
  EXPECT_EQ(ready_line("Card \"X\"", 1.005, 882, 441, -1),
            "{\"ready\":true,\"adapter\":\"Card \\\"X\\\"\",\"load_s\":1.00,\"input\":882,\"output\":441,"
            "\"vram\":-1}\n");
  EXPECT_EQ(ready_line("A", 12.346, 0, 1, 8589934592),
            "{\"ready\":true,\"adapter\":\"A\",\"load_s\":12.35,\"input\":0,\"output\":1,\"vram\":8589934592}\n");
  EXPECT_EQ(error_line("bad node\nat line 3 \"Conv\""), "{\"error\":\"bad node at line 3 \\\"Conv\\\"\"}\n");
  EXPECT_EQ(held_line(768, -1), "{\"held_mib\":768,\"vram\":-1}\n");
  const std::string long_name(300, 'n');
  EXPECT_NE(ready_line(long_name, 0, 1, 1, 0).find(long_name), std::string::npos);
}

}  // namespace
}  // namespace tavorin::dml
