// What the long-running subcommands need of the console, the same on every
// platform: whether standard error is a terminal, and waiting until the user
// stops the program.
#pragma once

namespace tavorin::cli {

// For progress drawn in place.
bool stderr_is_terminal();

// Returns once SIGINT or SIGTERM arrives, or, with `or_end_of_input`, once
// standard input ends.
void wait_until_stopped(bool or_end_of_input);

}  // namespace tavorin::cli
