// Requests per second through `tavorin-dml serve` (request frames on a pipe,
// one at a time, as the host sends them) against the same model run in a
// loop in this process with ONNX Runtime directly, with the same session
// options. Rounds alternate between the two so that both see the same
// machine state; the ratio is printed last.
//
//   tavorin-dml-serve-bench PROGRAM MODEL [ROUNDS] [REQUESTS_PER_ROUND]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "model_session.h"

namespace {

using namespace tavorin::dml;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class InProcess {
 public:
  explicit InProcess(const std::string& model) : session_(model, 0, true) {
    input_.assign(static_cast<size_t>(session_.input().count), 0.5f);
    output_.assign(static_cast<size_t>(session_.output().count), 0.0f);
    session_.bind(input_, output_);
  }
  int64_t input_count() const { return session_.input().count; }
  double run(int requests) {
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) session_.run();
    return seconds_since(start);
  }

 private:
  ModelSession session_;
  std::vector<float> input_, output_;
};

class ThroughServe {
 public:
  ThroughServe(const std::string& program, const std::string& model, int64_t count)
      : child_({program, "serve", model, "0"}), response_size_(28 + 4 * static_cast<size_t>(count)) {
    const auto ready = child_.read_line(std::chrono::seconds(60));
    if (!ready || ready->find("\"ready\":true") == std::string::npos) {
      throw std::runtime_error("serve did not get ready: " + ready.value_or("(no line)"));
    }
    request_.assign(8 + 4 * static_cast<size_t>(count), '\0');
    std::memcpy(request_.data(), &count, 8);
    const std::vector<float> values(static_cast<size_t>(count), 0.5f);
    std::memcpy(request_.data() + 8, values.data(), values.size() * 4);
  }
  double run(int requests) {
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      child_.write_stdin(request_);
      const std::string response = child_.read_bytes(response_size_);
      if (response.size() != response_size_ || response[0] != 0) throw std::runtime_error("serve failed a request");
    }
    return seconds_since(start);
  }
  int finish() { return child_.finish().status; }

 private:
  testing::ChildProcess child_;
  size_t response_size_;
  std::string request_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM MODEL [ROUNDS] [REQUESTS_PER_ROUND]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  const int per_round = argc > 4 ? std::stoi(argv[4]) : 200;
  try {
    InProcess direct(argv[2]);
    const int64_t input_count = direct.input_count();
    ThroughServe served(argv[1], argv[2], input_count);
    direct.run(per_round / 10 + 1);  // warm-up
    served.run(per_round / 10 + 1);
    double direct_seconds = 0, served_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      // A pause before each phase lets the other session's worker threads
      // stop spinning, so that they take no cores from the one measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      direct_seconds += direct.run(per_round);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      served_seconds += served.run(per_round);
    }
    if (served.finish() != 0) throw std::runtime_error("serve did not end with status 0");
    const double requests = static_cast<double>(rounds) * per_round;
    const double direct_rate = requests / direct_seconds;
    const double served_rate = requests / served_seconds;
    std::printf("model: %s, %lld floats in, %d rounds of %d requests\n", argv[2],
                static_cast<long long>(input_count), rounds, per_round);
    std::printf("ONNX Runtime in-process loop: %10.1f requests/s\n", direct_rate);
    std::printf("tavorin-dml serve:            %10.1f requests/s\n", served_rate);
    std::printf("ratio serve / in-process: %.3f (goal >= 0.95)\n", served_rate / direct_rate);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
    return 1;
  }
  return 0;
}
