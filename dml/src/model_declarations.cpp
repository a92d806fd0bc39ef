#include "model_declarations.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavorin::dml {
namespace {

// Protobuf wire types; groups (3 and 4) appear nowhere in an ONNX file.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

// Field numbers on the way from ModelProto to a tensor's shape.
constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphInput = 11;
constexpr uint64_t kValueName = 1;
constexpr uint64_t kValueType = 2;
constexpr uint64_t kTypeTensor = 1;
constexpr uint64_t kTensorShape = 2;

struct Field {
  uint64_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;  // a varint's value, otherwise the payload's length
};

// The bytes of one message: no read goes past its end.
class Message {
 public:
  Message(ModelBytes& bytes, uint64_t size) : bytes_(bytes), left_(size) {}

  bool at_end() const { return left_ == 0; }

  // The next field's tag, with a varint's value or the payload's length.
  bool next(Field& field) {
    uint64_t tag = 0;
    if (!varint(tag)) return false;
    field.number = tag >> 3;
    field.wire = static_cast<uint32_t>(tag & 7);
    if (field.number == 0) return false;
    switch (field.wire) {
      case kVarint:
        return varint(field.value);
      case kFixed64:
        field.value = 8;
        break;
      case kLengthDelimited:
        if (!varint(field.value)) return false;
        break;
      case kFixed32:
        field.value = 4;
        break;
      default:
        return false;
    }
    return field.value <= left_;
  }

  // Passes over the payload of the field just read.
  bool skip(const Field& field) {
    if (field.wire == kVarint) return true;
    left_ -= field.value;
    return bytes_.skip(field.value);
  }

  // The payload of a length-delimited field as a message of its own; `close`
  // must follow before this message is read on.
  Message open(const Field& field) {
    left_ -= field.value;
    return Message(bytes_, field.value);
  }
  bool close() {
    const uint64_t rest = left_;
    left_ = 0;
    return bytes_.skip(rest);
  }

  // Whether the payload of the field just read is exactly `text`.
  bool payload_equals(const Field& field, std::string_view text, bool& equal) {
    if (field.value != text.size()) {
      equal = false;
      return skip(field);
    }
    std::string payload(text.size(), '\0');
    left_ -= field.value;
    if (!bytes_.read(payload.data(), payload.size())) return false;
    equal = payload == text;
    return true;
  }

 private:
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (left_ == 0 || !bytes_.read(&byte, 1)) return false;
      --left_;
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  ModelBytes& bytes_;
  uint64_t left_;
};

// What one ValueInfoProto says. Fields may come in any order and more than
// once: the last name counts, and a shape in any tensor type does.
struct Declaration {
  bool named = false;
  bool tensor = false;
  bool shape = false;
};

// Runs `on_field` for each field of `message`; false when a field is
// malformed or `on_field` says to stop.
template <typename OnField>
bool each_field(Message& message, OnField on_field) {
  Field field;
  while (!message.at_end()) {
    if (!message.next(field) || !on_field(field)) return false;
  }
  return true;
}

// Reads a length-delimited field as a message with `read`, or skips any
// other field.
template <typename Read>
bool read_or_skip(Message& parent, const Field& field, uint64_t number, Read read) {
  if (field.number != number || field.wire != kLengthDelimited) return parent.skip(field);
  Message child = parent.open(field);
  return read(child) && child.close();
}

bool read_tensor_type(Message& tensor, Declaration& declared) {
  declared.tensor = true;
  return each_field(tensor, [&](const Field& field) {
    if (field.number == kTensorShape && field.wire == kLengthDelimited) declared.shape = true;
    return tensor.skip(field);
  });
}

bool read_type(Message& type, Declaration& declared) {
  return each_field(type, [&](const Field& field) {
    return read_or_skip(type, field, kTypeTensor, [&](Message& tensor) { return read_tensor_type(tensor, declared); });
  });
}

bool read_value(Message& value, std::string_view name, Declaration& declared) {
  return each_field(value, [&](const Field& field) {
    if (field.number == kValueName && field.wire == kLengthDelimited) {
      return value.payload_equals(field, name, declared.named);
    }
    return read_or_skip(value, field, kValueType, [&](Message& type) { return read_type(type, declared); });
  });
}

// Stops at the first value named `name` (with `found` set), or at the end of
// the graph or the first malformed field (with `found` left alone).
bool read_graph(Message& graph, std::string_view name, DeclaredShape& found) {
  return each_field(graph, [&](const Field& field) {
    Declaration declared;
    const bool read =
        read_or_skip(graph, field, kGraphInput, [&](Message& value) { return read_value(value, name, declared); });
    if (read && declared.named && declared.tensor) {
      found = declared.shape ? DeclaredShape::present : DeclaredShape::absent;
      return false;
    }
    return read;
  });
}

class FileBytes final : public ModelBytes {
 public:
  explicit FileBytes(std::ifstream& file) : file_(file) {}
  bool read(void* data, size_t size) override {
    file_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    return static_cast<size_t>(file_.gcount()) == size;
  }
  bool skip(uint64_t size) override {
    file_.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    return static_cast<bool>(file_);
  }

 private:
  std::ifstream& file_;
};

class MemoryBytes final : public ModelBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  bool read(void* data, size_t size) override {
    if (size > bytes_.size()) return false;
    std::memcpy(data, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool skip(uint64_t size) override {
    if (size > bytes_.size()) return false;
    bytes_.remove_prefix(static_cast<size_t>(size));
    return true;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

DeclaredShape declared_input_shape(ModelBytes& model, uint64_t size, std::string_view name) {
  Message message(model, size);
  DeclaredShape found = DeclaredShape::not_found;
  // A model with more than one graph field is the merge of them; the first
  // match counts.
  (void)each_field(message, [&](const Field& field) {
    return read_or_skip(message, field, kModelGraph, [&](Message& graph) {
      return read_graph(graph, name, found) && found == DeclaredShape::not_found;
    });
  });
  return found;
}

DeclaredShape declared_input_shape(std::string_view model, std::string_view name) {
  MemoryBytes bytes(model);
  return declared_input_shape(bytes, model.size(), name);
}

DeclaredShape declared_input_shape_in_file(const NativeString& path, std::string_view name) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  if (!file) return DeclaredShape::not_found;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) return DeclaredShape::not_found;
  FileBytes bytes(file);
  return declared_input_shape(bytes, static_cast<uint64_t>(size), name);
}

}  // namespace tavorin::dml
