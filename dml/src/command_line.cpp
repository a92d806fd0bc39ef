/*
 * Turns the arguments into one Command by matching the word after the program name and checking
 * that enough arguments follow it. A malformed number is not an error here; only an unmatched
 * command or too few arguments gives UsageError.
 */
#include "command_line.h"

namespace tavorin::dml {
namespace {

bool is_space(NativeChar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accumulates in unsigned arithmetic so that overlong input wraps instead of
// overflowing a signed integer.
uint64_t parse_decimal(NativeStringView text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Two's complement negation without signed overflow: "-1" gives 2^64 - 1, which the callers'
  // casts turn back into -1.
  return negative ? ~value + 1 : value;
}

}  // namespace

int32_t parse_adapter_index(NativeStringView text) {
  // Keeps the low 32 bits, so 4294967296 names adapter 0.
  return static_cast<int32_t>(static_cast<uint32_t>(parse_decimal(text)));
}

int64_t parse_mib(NativeStringView text) { return static_cast<int64_t>(parse_decimal(text)); }

Command parse_command_line(std::span<const NativeStringView> args) {
  const NativeStringView command = args.size() > 1 ? args[1] : NativeStringView{};
  if (native_equals(command, "probe")) return ProbeCommand{};
  if (native_equals(command, "serve") && args.size() >= 4) {
    ServeCommand serve;
    serve.model_path = NativeString(args[2]);
    serve.adapter_index = parse_adapter_index(args[3]);
    // Any other fifth argument is ignored and leaves fusion on.
    serve.fusion = !(args.size() >= 5 && native_equals(args[4], "nofusion"));
    return serve;
  }
  if (native_equals(command, "ballast") && args.size() >= 4) {
    return BallastCommand{parse_adapter_index(args[2]), parse_mib(args[3])};
  }
  return UsageError{};
}

}  // namespace tavorin::dml
