#pragma once
// The command line of tavorin-dml:
//   tavorin-dml probe
//   tavorin-dml serve <model.onnx> <device> [nofusion]
//   tavorin-dml ballast <device> <MiB>
// Anything else is not understood: the usage text goes to standard error and
// the exit status is 2.
#include <cstdint>
#include <span>
#include <variant>

#include "native_text.h"

namespace tavorin::dml {

inline constexpr const char* kUsageText =
    "usage: tavorin-dml probe | serve <model.onnx> <device> | ballast <device> <MiB>\n";

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // reason written to standard output as an error line
inline constexpr int kExitUsage = 2;   // usage text written to standard error

struct ProbeCommand {};
struct ServeCommand {
  NativeString model_path;
  int32_t adapter_index = 0;
  bool fusion = true;
};
struct BallastCommand {
  int32_t adapter_index = 0;
  int64_t mib = 0;
};
struct UsageError {};
using Command = std::variant<ProbeCommand, ServeCommand, BallastCommand, UsageError>;

// Decimal with C-library leniency: leading white space is skipped, one sign is
// taken, then digits up to the first non-digit; no digits gives 0. Values that
// do not fit wrap around in the integer's width (out of range has no defined
// meaning for the host).
int32_t parse_adapter_index(NativeStringView text);
int64_t parse_mib(NativeStringView text);

// `args` includes the program name as element 0.
Command parse_command_line(std::span<const NativeStringView> args);

}  // namespace tavorin::dml
