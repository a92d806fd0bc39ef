// Subcommands of the `tavorin` command-line host. Each subcommand lives in its
// own file and registers itself with TAVORIN_COMMAND, so adding one touches
// nothing else.
#pragma once

namespace tavorin::cli {

struct Command {
  const char* name;   // the word after `tavorin`
  const char* usage;  // one line: arguments and what it does
  // argv[0] is the subcommand's name; returns the process exit status.
  int (*run)(int argc, char** argv);
};

// Called from static initialisers only; keeps commands in name order.
bool register_command(const Command& command);

}  // namespace tavorin::cli

#define TAVORIN_COMMAND(name, usage, function) \
  static const bool tavorin_registered_##function = ::tavorin::cli::register_command({name, usage, function})
