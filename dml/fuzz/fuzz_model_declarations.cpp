// Feeds arbitrary bytes to the reader of a model's input declarations, as the
// model file serve reads when the runtime reports a rank of 0. The reader
// gets fewer bytes than the buffer holds, so that any read or skip past the
// size it was given is caught here, and must give the same answer for the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "model_declarations.h"

namespace {

using namespace tavorin::dml;

constexpr size_t kSlack = 16;  // bytes beyond the size the reader is told

// A file of `limit` bytes followed by bytes the reader must never reach (the
// seeds are model files with 16 bytes appended).
class BoundedBytes final : public ModelBytes {
 public:
  BoundedBytes(const uint8_t* data, size_t limit) : data_(data), limit_(limit) {}
  bool read(void* out, size_t size) override {
    if (size > limit_ - at_) std::abort();
    std::memcpy(out, data_ + at_, size);
    at_ += size;
    return true;
  }
  bool skip(uint64_t size) override {
    if (size > limit_ - at_) std::abort();
    at_ += static_cast<size_t>(size);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t limit_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSlack) return 0;
  const size_t limit = size - kSlack;
  BoundedBytes bounded(data, limit);
  const DeclaredShape found = declared_input_shape(bounded, limit, "x");
  const std::string_view model(reinterpret_cast<const char*>(data), limit);
  if (declared_input_shape(model, "x") != found) std::abort();
  return 0;
}
