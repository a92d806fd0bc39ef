/*
 * Parses the arguments and hands the resulting command to its handler, whose return value goes
 * back to the caller.
 */
#include <type_traits>

#include "commands.h"

namespace tavorin::dml {

int run_command_line(std::span<const NativeStringView> args, ByteSource& in, ByteSink& out, std::FILE* usage) {
  const Command command = parse_command_line(args);
  return std::visit(
      [&](const auto& parsed) -> int {
        using T = std::decay_t<decltype(parsed)>;
        if constexpr (std::is_same_v<T, ProbeCommand>) {
          return probe(out);
        } else if constexpr (std::is_same_v<T, ServeCommand>) {
          return serve(parsed, in, out);
        } else if constexpr (std::is_same_v<T, BallastCommand>) {
          return ballast(parsed, in, out);
        } else {
          // Whatever has no branch above lands here, so a new alternative of Command without its
          // own branch would still compile and print the usage text.
          std::fputs(kUsageText, usage);
          return kExitUsage;
        }
      },
      command);
}

}  // namespace tavorin::dml
