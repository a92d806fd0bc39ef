/*
 * Checks the command line at two levels: parse_command_line directly, by the alternative of
 * Command it returns and its fields, and the built program, by its exit status and streams. The
 * parse helper puts a program name in front, so the argument lists in the cases start at the
 * command word.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "child_process.h"
#include "test_paths.h"

namespace tavorin::dml {
namespace {

Command parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "tavorin-dml");
  return parse_command_line(args);
}

// Index and amount parsing: white space, one sign, digits up to the first
// non-digit, no digits giving 0.
TEST(CommandLine, ParsesDecimalLeniently) {
  // Both parsers get the same texts and must agree. The second sign in "--1" is already a
  // non-digit, so no digits are left and the value is 0; 2147483647 is the largest index an
  // int32_t holds.
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"0", 0},   {"3", 3},     {"abc", 0},     {"1x", 1},  {" -2", -2},
               {"+7", 7},  {"\t 12", 12}, {"--1", 0},     {"", 0},    {"2147483647", 2147483647}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_adapter_index(c.text), static_cast<int32_t>(c.value)) << c.text;
    EXPECT_EQ(parse_mib(c.text), c.value) << c.text;
  }
  // 68719476736 is 2^36, so an amount cut to 32 bits would come out as 0.
  EXPECT_EQ(parse_mib("68719476736"), int64_t{68719476736});
}

// Which words select which command, and what the fourth argument of serve does.
TEST(CommandLine, SelectsCommandsExactly) {
  EXPECT_TRUE(std::holds_alternative<ProbeCommand>(parse({"probe"})));
  EXPECT_TRUE(std::holds_alternative<ProbeCommand>(parse({"probe", "extra", "words"})));
  // Matching is exact: a capital letter or a trailing space is refused, and so is a known command
  // with too few arguments.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {}, {"list"}, {"Probe"}, {"probe "}, {"serve", "m.onnx"}, {"ballast", "0"}, {"SERVE", "m.onnx", "0"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parse(args))) << (args.empty() ? "" : args[0]);
  }

  // Fusion is on unless the argument right after the index is exactly nofusion; another case, or
  // the word one place later, leaves it on.
  struct ServeCase {
    std::vector<std::string_view> args;
    int32_t index;
    bool fusion;
  } serve_cases[] = {
      {{"serve", "m.onnx", "abc"}, 0, true},
      {{"serve", "m.onnx", "1x"}, 1, true},
      {{"serve", "m.onnx", " -2"}, -2, true},
      {{"serve", "m.onnx", "0", "nofusion"}, 0, false},
      {{"serve", "m.onnx", "0", "NOFUSION"}, 0, true},
      {{"serve", "m.onnx", "0", "fusion"}, 0, true},
      {{"serve", "m.onnx", "0", "other", "nofusion"}, 0, true},
  };
  for (const auto& c : serve_cases) {
    const auto command = parse(c.args);
    // std::get throws on any other alternative, so the type is asserted before the fields are
    // read.
    ASSERT_TRUE(std::holds_alternative<ServeCommand>(command));
    const auto& serve = std::get<ServeCommand>(command);
    EXPECT_EQ(serve.model_path, "m.onnx");
    EXPECT_EQ(serve.adapter_index, c.index) << c.args[2];
    EXPECT_EQ(serve.fusion, c.fusion) << (c.args.size() > 3 ? c.args[3] : "");
  }

  const auto ballast = parse({"ballast", "2", "1000"});
  ASSERT_TRUE(std::holds_alternative<BallastCommand>(ballast));
  EXPECT_EQ(std::get<BallastCommand>(ballast).adapter_index, 2);
  EXPECT_EQ(std::get<BallastCommand>(ballast).mib, 1000);
}

// The program itself: a command line it does not understand gives the usage
// text on standard error, nothing on standard output, and status 2.
TEST(CommandLine, ProgramRejectsCommandLinesWithUsage) {
  const std::vector<std::vector<std::string>> rejected = {
      {}, {"list"}, {"Probe"}, {"serve", "model.onnx"}, {"ballast", "0"}};
  // Each case is copied because the program's path is inserted in front.
  for (auto args : rejected) {
    args.insert(args.begin(), testing::kProgram);
    const auto result = testing::run_child(args);
    EXPECT_EQ(result.status, kExitUsage) << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(result.err, kUsageText);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tavorin::dml
