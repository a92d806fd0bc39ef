/*
 * Runs a dbus-daemon in a fresh temporary directory and shell commands as its clients. The
 * constructor has the daemon write its address and process id to files there, then exports the
 * address, which commands started later through run inherit. The process id is kept for kill,
 * which the destructor also calls before it removes the directory.
 */
#include "session_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tavorin::media::testing {
namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Whether `pid` still runs. The daemon is not our child, so once it exits it
// may linger as a zombie of whichever process adopted it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may hold spaces or parentheses itself, so the state
  // is found from the last one: "71 (dbus-daemon) S 1" gives 'S'.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

SessionBus::SessionBus() {
  char pattern[] = "/tmp/tavorin-media-bus.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  directory_ = pattern;
  std::string command = "dbus-daemon --session --nosyslog --fork --print-address=3 --print-pid=4 3>" +
                        directory_ + "/addr 4>" + directory_ + "/pid";
  if (std::system(command.c_str()) != 0) return;
  std::string address = read_first_line(directory_ + "/addr");
  std::string pid = read_first_line(directory_ + "/pid");
  if (address.empty() || pid.empty()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Set last, so running() stays false after each early return above.
  pid_ = static_cast<pid_t>(std::stol(pid));
}

SessionBus::~SessionBus() {
  kill();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!directory_.empty()) std::system(("rm -rf '" + directory_ + "'").c_str());
}

void SessionBus::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waits at most 200 times 10 ms, about two seconds, for the daemon to go.
  for (int i = 0; i < 200 && alive(pid_); ++i) ::usleep(10000);
  pid_ = -1;
}

Output run(const std::string& command) {
  Output output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, got);
  int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and gives -1.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!output.text.empty() && output.text.back() == '\n') output.text.pop_back();
  return output;
}

}  // namespace tavorin::media::testing
