// A private D-Bus session bus for one test process, and running its clients.
#pragma once

#include <string>
#include <sys/types.h>

namespace tavorin::media::testing {

// Starts a dbus-daemon of its own and points DBUS_SESSION_BUS_ADDRESS at it,
// so that the library and every child process (playerctl) use it. The
// destructor kills the daemon.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool running() const { return pid_ > 0; }
  void kill();  // ends the daemon now, as a crash of the bus would

 private:
  std::string directory_;
  pid_t pid_ = -1;
};

struct Output {
  int status = -1;     // exit status
  std::string text;    // standard output with the last line feed removed
};

// Runs `command` with /bin/sh and collects its standard output.
Output run(const std::string& command);

}  // namespace tavorin::media::testing
