#pragma once
// What an ONNX model file itself declares about a graph input, for the one
// thing the runtime does not tell: an input declared without any shape
// (unknown rank) and a scalar input (rank 0) both come back from the runtime
// as no dimensions at all. (Outputs are left out: there the runtime's shape
// inference may have found a rank the file does not declare.)
//
// The file is a protobuf ModelProto; only the fields on the way to the input
// are read (ModelProto.graph, GraphProto.input, ValueInfoProto.name and
// .type, TypeProto.tensor_type, TypeProto.Tensor.shape), and everything else,
// weights included, is skipped without being read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native_text.h"

namespace tavorin::dml {

// A model file read front to back, with skipping.
class ModelBytes {
 public:
  virtual ~ModelBytes() = default;
  // Reads exactly `size` bytes; false when fewer are there.
  virtual bool read(void* data, size_t size) = 0;
  // Moves `size` bytes on; false when fewer are there.
  virtual bool skip(uint64_t size) = 0;
};

enum class DeclaredShape {
  present,    // the tensor's type carries a shape (of any rank)
  absent,     // the tensor's type carries none: its rank is not known
  not_found,  // no tensor of that name, or not an ONNX file this reader can follow
};

// Looks for the graph input named `name` in the `size` bytes of `model`. A
// malformed file gives not_found, never a failure.
DeclaredShape declared_input_shape(ModelBytes& model, uint64_t size, std::string_view name);

// The same for a model held in memory.
DeclaredShape declared_input_shape(std::string_view model, std::string_view name);

// The same for the model file at `path`; not_found when it cannot be read.
DeclaredShape declared_input_shape_in_file(const NativeString& path, std::string_view name);

}  // namespace tavorin::dml
