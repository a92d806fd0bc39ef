// The `tavorin` command-line host: drives the deliverables the way the app does.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "command.h"

namespace tavorin::cli {
namespace {

// Built on first use, because registrations run from other files' static initialisers, whose order
// relative to this file is not fixed.
std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

int usage(FILE* out) {
  std::fprintf(out, "usage: tavorin <command> [arguments]\n\ncommands:\n");
  for (const auto& [name, command] : commands()) {
    std::fprintf(out, "  %-10s %s\n", name.c_str(), command.usage);
  }
  return out == stdout ? 0 : 2;
}

}  // namespace

bool register_command(const Command& command) {
  // A name registered twice keeps its first entry; emplace ignores the second and the result is
  // still true.
  commands().emplace(command.name, command);
  return true;
}

}  // namespace tavorin::cli

int main(int argc, char** argv) {
  using namespace tavorin::cli;
  if (argc < 2) return usage(stderr);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) return usage(stdout);
  auto found = commands().find(argv[1]);
  if (found == commands().end()) {
    std::fprintf(stderr, "tavorin: unknown command '%s'\n\n", argv[1]);
    return usage(stderr);
  }
  // Shifts the arguments by one: for `tavorin hash a b`, argc goes from 4 to 3 and argv[0] becomes
  // "hash".
  return found->second.run(argc - 1, argv + 1);
}
