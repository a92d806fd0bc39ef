/*
 * Starts a program with pipes on its three standard streams and lets a test talk to it. Output
 * read by fill() gathers in pending_, from which read_line and read_bytes cut what they return;
 * collect() puts the remainder in front of what it drains, so nothing read early is lost.
 * collect() also reaps the child and clears pid_, so running_after belongs before it, and the
 * destructor kills a child that was not collected.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavorin::dml::testing {
namespace {

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would never see that input end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

std::string drain(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// The child's environment. Under AddressSanitizer, leak checking is off in
// the child: the Vulkan driver and the model runtime keep allocations to the
// end of the process (some in modules already unloaded then), which are not
// the program's; memory errors are still caught.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) env.emplace_back(*p);
#if defined(__SANITIZE_ADDRESS__)
  bool found = false;
  for (auto& entry : env) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry += ":detect_leaks=0";
      found = true;
    }
  }
  if (!found) env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  return env;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // A write to a child that has exited then returns an error, which write_stdin throws, instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 do not carry the close-on-exec flag, so they stay open in the
  // started program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment();
  std::vector<char*> env;
  // These pointers lead into env_strings, which must stay alive and unchanged until the spawn
  // returns.
  for (auto& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; if it kept a write end, reading the output would never
  // come to an end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("child's standard input is closed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  // -1 makes closing again harmless, as when finish() or the destructor follows.
  in_ = -1;
}

// False stands for a timeout, an error and the end of the output alike; the callers stop waiting
// on each of them.
bool ChildProcess::fill(std::chrono::milliseconds timeout) {
  pollfd fd{out_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t n = read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    // The time left is worked out anew each round, so a child that trickles bytes without a line
    // feed cannot stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// The 60 seconds limit each wait for more data, not the whole read.
std::string ChildProcess::read_bytes(size_t size) {
  while (pending_.size() < size && fill(std::chrono::milliseconds(60000))) {
  }
  std::string bytes = pending_.substr(0, size);
  pending_.erase(0, bytes.size());
  return bytes;
}

bool ChildProcess::running_after(std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

ChildProcess::Result ChildProcess::finish() {
  close_stdin();
  return collect();
}

ChildProcess::Result ChildProcess::collect() {
  Result result;
  // Both outputs are drained at the same time. Read one after the other, a child that fills the
  // second pipe would block and never end the first.
  std::thread err_reader([&] { result.err = drain(err_); });
  result.out = pending_ + drain(out_);
  pending_.clear();
  err_reader.join();
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may belong to another process, which the destructor must not kill.
  pid_ = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildProcess::Result run_child(const std::vector<std::string>& argv, std::string_view input) {
  ChildProcess child(argv);
  // Writing from a thread keeps a child that answers while it reads from
  // filling its output pipe and blocking both sides.
  std::thread writer([&] {
    try {
      child.write_stdin(input);
    } catch (const std::exception&) {
      // The child ended without reading everything; its output tells why.
    }
    // Closed even after a failed write: the child may wait for the end of its input, and collect()
    // waits for the child.
    child.close_stdin();
  });
  ChildProcess::Result result = child.collect();
  writer.join();
  return result;
}

}  // namespace tavorin::dml::testing
