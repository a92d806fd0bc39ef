#pragma once
// Runs tavorin-dml as the host does: a child process with pipes on its
// standard input, output and error.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::dml::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's standard input (blocking).
  void write_stdin(std::string_view bytes);
  void close_stdin();

  // One line of standard output (with its line feed), or nullopt when the
  // output ends or `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Exactly `size` bytes of standard output, or fewer at its end.
  std::string read_bytes(size_t size);

  // Whether the child is still running after `wait`.
  bool running_after(std::chrono::milliseconds wait);

  struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;  // standard output not read yet
    std::string err;
  };
  // Closes standard input, reads both outputs to their end and reaps the child.
  Result finish();
  // The same without closing standard input, for a writer on another thread.
  Result collect();

 private:
  bool fill(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
};

// Runs the child with `input` on standard input (then closed) to the end.
ChildProcess::Result run_child(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace tavorin::dml::testing
