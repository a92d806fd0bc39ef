#pragma once
// Byte streams between tavorin-dml and its host: standard input and output in
// the program, memory in tests and fuzzing.
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace tavorin::dml {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; fewer only at end of input or on a read error.
  virtual size_t read(void* data, size_t size) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const void* data, size_t size) = 0;
  virtual void flush() = 0;
  void write(std::string_view text) { write(text.data(), text.size()); }
};

// Over a C stream in binary mode.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  size_t read(void* data, size_t size) override { return std::fread(data, 1, size, file_); }

 private:
  std::FILE* file_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  using ByteSink::write;
  void write(const void* data, size_t size) override { std::fwrite(data, 1, size, file_); }
  void flush() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// Switches standard input and output to binary mode (no line-end
// translation); a no-op where streams are always binary.
void set_binary_stdio();

}  // namespace tavorin::dml
