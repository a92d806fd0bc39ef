// Feeds arbitrary bytes to the request loop of `serve` as its standard input
// and checks that every response is a well-formed frame: a success with the
// model's output, or a failure with a count message or the run's error.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "request_loop.h"

namespace {

using namespace tavorin::dml;

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t read(void* out, size_t size) override {
    // Short reads, as pipes give them.
    const size_t n = std::min({size, size_ - at_, size_t{7}});
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  using ByteSink::write;
  void write(const void* data, size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
  }
  void flush() override {}
  std::string bytes;
};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kFloats = 4;
  float input[kFloats] = {};
  float output[kFloats] = {};
  RequestTarget target;
  target.input = input;
  target.output = output;
  target.run = [&] {
    if (std::isnan(input[0])) throw std::runtime_error("input is not a number");
    for (size_t i = 0; i < kFloats; ++i) output[i] = input[i] * 2;
  };
  target.memory = [] { return MemoryFigures{100, 200}; };

  MemorySource in(data, size);
  MemorySink out;
  serve_requests(in, out, target);

  // Every request takes 8 header bytes, so there are never more frames.
  size_t frames = 0;
  std::string_view rest(out.bytes);
  while (!rest.empty()) {
    require(rest.size() >= 28);
    int32_t status;
    int64_t length, current, peak;
    std::memcpy(&status, rest.data(), 4);
    std::memcpy(&length, rest.data() + 4, 8);
    std::memcpy(&current, rest.data() + 12, 8);
    std::memcpy(&peak, rest.data() + 20, 8);
    rest.remove_prefix(28);
    if (status == 0) {
      require(length == kFloats && current == 100 && peak == 200 && rest.size() >= kFloats * 4);
      rest.remove_prefix(kFloats * 4);
    } else {
      require(status == 1 && current == 0 && peak == 0 && length >= 0 && rest.size() >= size_t(length));
      const std::string_view message = rest.substr(0, static_cast<size_t>(length));
      require(message.starts_with("expected 4 floats, got ") || message == "input is not a number");
      rest.remove_prefix(static_cast<size_t>(length));
    }
    ++frames;
  }
  require(frames <= size / 8);
  return 0;
}
