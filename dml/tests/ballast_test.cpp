/*
 * Runs the program's ballast command as a child process and checks the amounts it reports, how
 * long it stays alive and how it refuses an adapter. run_ballast ends the child's input at once,
 * so the child can exit by itself; the test of holding drives a ChildProcess step by step instead.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "test_paths.h"

namespace tavorin::dml {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The first adapter's device-local memory, from the probe.
uint64_t first_adapter_dedicated_bytes() {
  const auto result = testing::run_child({testing::kProgram, "probe"});
  // Only the first line is parsed: with several adapters the whole output is several JSON objects,
  // which parse() would reject.
  return ordered_json::parse(result.out.substr(0, result.out.find('\n')))["dedicated"].get<uint64_t>();
}

ordered_json run_ballast(const std::string& mib) {
  const auto result = testing::run_child({testing::kProgram, "ballast", "0", mib});
  EXPECT_EQ(result.status, 0) << result.out;
  const auto line = ordered_json::parse(result.out);
  // ordered_json keeps the keys as written, so their order on the line is checked as well.
  EXPECT_EQ(line.begin().key(), "held_mib");
  EXPECT_EQ(std::next(line.begin()).key(), "vram");
  return line;
}

// Whole 256 MiB blocks only, never more than asked.
TEST(Ballast, HoldsWholeBlocksOfTheAmount) {
  // 1000 MiB holds three blocks, 3 * 256 = 768; 255 is short of one block, and a negative amount
  // holds nothing.
  struct Case {
    const char* mib;
    int64_t held;
  } cases[] = {{"0", 0}, {"255", 0}, {"256", 256}, {"1000", 768}, {"-300", 0}};
  for (const auto& c : cases) {
    const auto line = run_ballast(c.mib);
    EXPECT_EQ(line["held_mib"], c.held) << c.mib;
    EXPECT_EQ(line["vram"], -1) << "lavapipe reports no usage";
  }
}

// Asking for more than the device has stops at the last block it gave.
TEST(Ballast, StopsAtWhatTheDeviceHas) {
  const int64_t device_mib = static_cast<int64_t>(first_adapter_dedicated_bytes() >> 20);
  const int64_t asked = device_mib + 1024;
  const auto line = run_ballast(std::to_string(asked));
  const int64_t held = line["held_mib"];
  EXPECT_EQ(held % 256, 0);
  EXPECT_LE(held, device_mib);
  EXPECT_LT(held, asked);
}

// Bytes on standard input are ignored; only its end releases the memory.
TEST(Ballast, HoldsUntilStandardInputEnds) {
  testing::ChildProcess child({testing::kProgram, "ballast", "0", "512"});
  const auto line = child.read_line(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(ordered_json::parse(*line)["held_mib"], 512);
  EXPECT_TRUE(child.running_after(200ms));
  child.write_stdin("these bytes mean nothing\n");
  EXPECT_TRUE(child.running_after(200ms));
  const auto result = child.finish();
  EXPECT_EQ(result.status, 0);
  // read_line already took the held line, so anything found here would be extra output.
  EXPECT_EQ(result.out, "");
}

TEST(Ballast, RefusesAnAdapterThatIsNotThere) {
  for (const std::string index : {"9", " -2"}) {
    const auto result = testing::run_child({testing::kProgram, "ballast", index, "256"});
    EXPECT_EQ(result.status, 1);
    // The message carries the parsed number: " -2" appears as -2, which std::stoi reproduces by
    // skipping the space.
    EXPECT_EQ(result.out, "{\"error\":\"no Direct3D 12 device " + std::to_string(std::stoi(index)) + "\"}\n");
  }
}

}  // namespace
}  // namespace tavorin::dml
