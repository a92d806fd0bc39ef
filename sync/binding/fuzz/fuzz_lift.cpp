// Lifts the input as every serialised type of the interface. Whatever the
// bytes, lifting either fails with LiftError or gives a value that lowers back
// to exactly the input (the encoding has one form per value).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "binding/codec.h"

namespace {

using namespace tavorin::binding;
using tavorin::sync::SongEntry;
using tavorin::sync::SourceEntry;
using tavorin::sync::SyncError;

template <class T>
void lift_as(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  T value;
  try {
    value = lift<T>(make_buffer(input));
  } catch (const LiftError&) {
    return;
  }
  if (take_buffer(lower(value)) != input) std::abort();
}

// SyncError has no empty state; lifted separately.
void lift_error(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  try {
    SyncError error = lift<SyncError>(make_buffer(input));
    if (take_buffer(lower(error)) != input) std::abort();
  } catch (const LiftError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lift_as<bool>(data, size);
  lift_as<uint16_t>(data, size);
  lift_as<int32_t>(data, size);
  lift_as<uint64_t>(data, size);
  lift_as<std::string>(data, size);
  lift_as<std::optional<std::string>>(data, size);
  lift_as<std::vector<uint8_t>>(data, size);
  lift_as<std::vector<std::string>>(data, size);
  lift_as<SongEntry>(data, size);
  lift_as<std::vector<SongEntry>>(data, size);
  lift_as<SourceEntry>(data, size);
  lift_as<std::vector<SourceEntry>>(data, size);
  lift_error(data, size);
  return 0;
}
