// Requests per second through `tavorin-dml serve` (request frames on a pipe,
// one at a time, as the host sends them) against the same model run in a
// loop in this process with ONNX Runtime directly, with the same session
// options. Rounds alternate between the two so that both see the same
// machine state; the ratio is printed last.
//
//   tavorin-dml-serve-bench PROGRAM MODEL [ROUNDS] [SECONDS_PER_PHASE]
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

struct Tally {
  long long requests = 0;
  double seconds = 0;
  double rate() const { return static_cast<double>(requests) / seconds; }
};

// Runs requests one after another for at least `phase`, adding to `tally`.
template <class Target>
void measure(Target& target, std::chrono::duration<double> phase, Tally& tally) {
  const auto start = Clock::now();
  long long done = 0;
  do {
    for (int i = 0; i < 10; ++i) target.run_one();
    done += 10;
  } while (Clock::now() - start < phase);
  tally.requests += done;
  tally.seconds += seconds_since(start);
}

class InProcess {
 public:
  explicit InProcess(const std::string& model) : session_(model, 0, true) {
    input_.assign(static_cast<size_t>(session_.input().count), 0.5f);
    output_.assign(static_cast<size_t>(session_.output().count), 0.0f);
    session_.bind(input_, output_);
  }
  int64_t input_count() const { return session_.input().count; }
  void run_one() { session_.run(); }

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
  void run_one() {
    child_.write_stdin(request_);
    const std::string response = child_.read_bytes(response_size_);
    if (response.size() != response_size_ || response[0] != 0) throw std::runtime_error("serve failed a request");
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
    std::fprintf(stderr, "usage: %s PROGRAM MODEL [ROUNDS] [SECONDS_PER_PHASE]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 4;
  const std::chrono::duration<double> phase(argc > 4 ? std::stod(argv[4]) : 1.0);
  try {
    InProcess direct(argv[2]);
    const int64_t input_count = direct.input_count();
    ThroughServe served(argv[1], argv[2], input_count);
    Tally warm_up, direct_tally, served_tally;
    measure(direct, phase / 4, warm_up);
    measure(served, phase / 4, warm_up);
    for (int round = 0; round < rounds; ++round) {
      // A pause before each phase lets the other session's worker threads
      // stop spinning, so that they take no cores from the one measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      measure(direct, phase, direct_tally);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      measure(served, phase, served_tally);
    }
    if (served.finish() != 0) throw std::runtime_error("serve did not end with status 0");
    std::printf("model: %s, %lld floats in, %d rounds of %.1f s each way\n", argv[2],
                static_cast<long long>(input_count), rounds, phase.count());
    std::printf("ONNX Runtime in-process loop: %10.1f requests/s\n", direct_tally.rate());
    std::printf("tavorin-dml serve:            %10.1f requests/s\n", served_tally.rate());
    std::printf("ratio serve / in-process: %.3f (goal >= 0.95)\n", served_tally.rate() / direct_tally.rate());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
    return 1;
  }
  return 0;
}
