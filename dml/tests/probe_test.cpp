#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "line_formats.h"
#include "test_paths.h"

namespace tavorin::dml {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Against the machine's Vulkan devices (lavapipe at least): every line is one
// JSON object with the keys in order, and the CPU device is listed as software
// without a memory budget (lavapipe has no budget extension).
TEST(Probe, ListsAdaptersAsJsonLinesWithKeysInOrder) {
  const auto result = testing::run_child({testing::kProgram, "probe", "ignored", "words"});
  ASSERT_EQ(result.status, 0) << result.out;
  ASSERT_FALSE(result.out.empty());
  ASSERT_EQ(result.out.back(), '\n');
  const std::vector<std::string> expected_keys = {"index", "name",   "vendor",   "device", "dedicated",
                                                  "shared", "budget", "software", "d3d12"};
  bool saw_lavapipe = false;
  unsigned index = 0;
  for (const auto& line : lines_of(result.out)) {
    const auto adapter = ordered_json::parse(line);
    EXPECT_EQ(keys_of(adapter), expected_keys) << line;
    EXPECT_EQ(adapter["index"], index++);
    EXPECT_TRUE(adapter["name"].is_string());
    EXPECT_TRUE(adapter["dedicated"].is_number_unsigned());
    EXPECT_TRUE(adapter["budget"].is_number_integer());
    EXPECT_TRUE(adapter["software"].is_boolean());
    EXPECT_TRUE(adapter["d3d12"].is_boolean());
    if (adapter["name"].get<std::string>().starts_with("llvmpipe")) {
      saw_lavapipe = true;
      EXPECT_EQ(adapter["software"], true);
      EXPECT_EQ(adapter["d3d12"], true);
      EXPECT_EQ(adapter["budget"], -1);
      EXPECT_GT(adapter["dedicated"].get<uint64_t>(), 0u);
    }
  }
  EXPECT_TRUE(saw_lavapipe) << result.out;
}

// Names no real device on this machine has: quotes, backslashes, control
// characters and non-ASCII letters in the line.
TEST(Probe, AdapterLineEscapesTheName) {
  gpu::AdapterDescription adapter;
  adapter.name = "Card \"X\" \\ v2\tbeta \xc3\xa9";
  adapter.vendor = 4318;
  adapter.device = 8704;
  adapter.dedicated = 8589934592;
  adapter.shared = 17179869184;
  adapter.software = false;
  const std::string line = adapter_line(3, adapter, -1, true);
  EXPECT_EQ(line,
            "{\"index\":3,\"name\":\"Card \\\"X\\\" \\\\ v2 beta \xc3\xa9\",\"vendor\":4318,\"device\":8704,"
            "\"dedicated\":8589934592,\"shared\":17179869184,\"budget\":-1,\"software\":false,\"d3d12\":true}\n");
  EXPECT_EQ(ordered_json::parse(line)["name"], "Card \"X\" \\ v2 beta \xc3\xa9");
}

}  // namespace
}  // namespace tavorin::dml
