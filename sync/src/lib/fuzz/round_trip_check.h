// What every fuzz target of the wire format checks about a value it managed
// to read: written again and read back, it is the same value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavorin::sync::fuzzing {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// `write` gives Result<std::string>, `read` turns that text back into a
// Result of the value's type.
template <class Value, class Write, class Read>
void check_round_trip(const Value& value, Write write, Read read) {
  auto text = write(value);
  if (!text.ok()) fail("a value that was read cannot be written", text.error().message());
  auto again = read(*text);
  if (!again.ok()) fail("written text does not read back", *text + " -> " + again.error().message());
  if (!(*again == value)) fail("the value read back differs", *text);
  auto text_again = write(*again);
  if (!text_again.ok() || *text_again != *text) fail("writing is not stable", *text);
}

}  // namespace tavorin::sync::fuzzing
