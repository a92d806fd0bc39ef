/*
 * Builds small ONNX files byte by byte and checks what is reported about the input named x: a
 * shape, no shape, or not found. The helpers nest from the inside out: name and float_tensor make
 * the parts of an input, graph_input wraps them as a graph field, and model wraps the graph. The
 * last test asks the same question of model files on disk.
 */
#include "model_declarations.h"

#include <gtest/gtest.h>

#include <string>

#include "test_paths.h"

namespace tavorin::dml {
namespace {

// Protobuf encoding, enough to write ONNX files by hand.
std::string varint(uint64_t value) {
  std::string out;
  do {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 882 = 6 * 128 +
    // 114 becomes 0xF2 0x06.
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out += static_cast<char>(low | (value != 0 ? 0x80 : 0));
  } while (value != 0);
  return out;
}
// The tag is the field number shifted by three, plus wire type 2 for data with a length in front:
// field 7 gives 7 << 3 | 2 = 0x3A.
std::string bytes_field(uint64_t number, const std::string& payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + payload;
}
// Wire type 0 leaves the tag's low three bits clear, so field 1 gives 0x08.
std::string varint_field(uint64_t number, uint64_t value) { return varint(number << 3) + varint(value); }

// ValueInfoProto pieces: name = 1, type = 2; TypeProto.tensor_type = 1;
// Tensor.elem_type = 1, .shape = 2; TensorShapeProto.dim = 1, Dimension.dim_value = 1.
std::string name(const std::string& text) { return bytes_field(1, text); }
// An empty `shape` leaves the shape field out altogether, which means unknown rank. scalar_shape
// differs: its field is there with length 0, which means a known rank of zero.
std::string float_tensor(const std::string& shape) { return bytes_field(2, bytes_field(1, varint_field(1, 1) + shape)); }
const std::string shape_882 = bytes_field(2, bytes_field(1, varint_field(1, 882)));
const std::string scalar_shape = bytes_field(2, "");
std::string graph_input(const std::string& value) { return bytes_field(11, value); }
std::string model(const std::string& graph) { return varint_field(1, 7) + bytes_field(7, graph); }

// In the raw bytes below, 0x19 is field 3 with an eight-byte value and 0x25 field 4 with a
// four-byte one, both to be stepped over. 0x0B and 0x0C open and close a group, and 0x3A 0x7F
// announces a graph of 127 bytes that do not follow. The cut after 8 bytes falls between the
// length of the input's name and its text. Twelve 0xFF bytes are more than the ten a 64-bit varint
// can take.
TEST(ModelDeclarations, TellsUnknownRankFromAShape) {
  const std::string weights = bytes_field(5, std::string(3000, '\x5A'));  // an initializer, skipped unread
  const std::string node = bytes_field(1, bytes_field(4, "Reshape"));
  const struct {
    const char* what;
    std::string file;
    DeclaredShape expected;
  } cases[] = {
      {"fixed shape", model(graph_input(name("x") + float_tensor(shape_882))), DeclaredShape::present},
      {"scalar", model(graph_input(name("x") + float_tensor(scalar_shape))), DeclaredShape::present},
      {"no shape", model(graph_input(name("x") + float_tensor(""))), DeclaredShape::absent},
      {"type before name", model(graph_input(float_tensor("") + name("x"))), DeclaredShape::absent},
      {"after nodes, weights and fixed-size fields",
       model(node + weights + "\x19" + std::string(8, '\0') + "\x25" + std::string(4, '\0') +
             graph_input(name("x") + float_tensor(""))),
       DeclaredShape::absent},
      {"the second input",
       model(graph_input(name("w") + float_tensor("")) + graph_input(name("x") + float_tensor(shape_882))),
       DeclaredShape::present},
      {"the second graph field",
       model(bytes_field(2, "first")) + bytes_field(7, graph_input(name("x") + float_tensor(""))),
       DeclaredShape::absent},
      {"a longer name", model(graph_input(name("xx") + float_tensor(""))), DeclaredShape::not_found},
      {"only an output of that name", model(bytes_field(12, name("x") + float_tensor(""))), DeclaredShape::not_found},
      {"a sequence, not a tensor", model(graph_input(name("x") + bytes_field(2, bytes_field(4, "")))),
       DeclaredShape::not_found},
      {"empty file", "", DeclaredShape::not_found},
      {"not protobuf", "ORTM flatbuffer bytes", DeclaredShape::not_found},
      {"a group", model("\x0b\x0c" + graph_input(name("x") + float_tensor(""))), DeclaredShape::not_found},
      {"a length past the end", model(graph_input(name("x") + float_tensor(""))) + "\x3a\x7f",
       DeclaredShape::absent},  // found before the damage
      {"cut inside the input", model(graph_input(name("x") + float_tensor(""))).substr(0, 8),
       DeclaredShape::not_found},
      {"an endless varint", std::string(12, '\xff'), DeclaredShape::not_found},
  };
  for (const auto& c : cases) {
    // Adds the case's label to a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(declared_input_shape(c.file, "x"), c.expected);
  }
}

// The test models on disk, read through the file, as serve reads them.
TEST(ModelDeclarations, ReadsModelFiles) {
  const struct {
    const char* model;
    DeclaredShape expected;
  } cases[] = {
      {"mul_add.onnx", DeclaredShape::present},
      {"scalar.onnx", DeclaredShape::present},
      {"no_shape.onnx", DeclaredShape::absent},
      {"missing.onnx", DeclaredShape::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(declared_input_shape_in_file(testing::model_path(c.model), "x"), c.expected);
  }
}

}  // namespace
}  // namespace tavorin::dml
