#pragma once
// One ONNX model loaded for serving: its first input and first output, each
// a 32-bit float tensor over a caller-owned buffer.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native_text.h"
#include "ort_runtime.h"

namespace tavorin::dml {

// The first input or output of a model: name, declared shape, element count.
struct TensorSpec {
  std::string name;
  std::vector<int64_t> shape;
  int64_t count = 1;
};

// Session options for serving: all graph optimisations, no memory pattern,
// sequential execution, no CPU fallback where the platform's provider forbids
// it, "ep.dml.disable_graph_fusion" when `fusion` is off, and the platform's
// execution provider for `adapter_index`. Throws RuntimeFailure.
OrtPtr<OrtSessionOptions> make_session_options(int32_t adapter_index, bool fusion);

// The declared shape as text, for messages: "[-1,882]".
std::string shape_text(std::span<const int64_t> shape);

// The element count of a fixed shape; throws std::runtime_error naming
// `what` when a dimension is not fixed or the count does not fit.
int64_t element_count(const std::string& what, std::span<const int64_t> shape);

class ModelSession {
 public:
  // Creates the environment and loads the model. Throws RuntimeFailure for
  // runtime failures, std::runtime_error for a model whose first input or
  // output has a dimension that is not fixed, or a first input declared without
  // any shape.
  ModelSession(const NativeString& model_path, int32_t adapter_index, bool fusion);

  double load_seconds() const { return load_seconds_; }
  const TensorSpec& input() const { return input_; }
  const TensorSpec& output() const { return output_; }

  // Wraps the buffers (input().count and output().count floats) in tensors
  // that every run reuses. The buffers must outlive the session.
  void bind(std::span<float> input, std::span<float> output);

  // One run: reads the input buffer, writes the output buffer. Throws
  // RuntimeFailure.
  void run();

 private:
  TensorSpec read_spec(const NativeString& model_path, bool is_input);

  OrtPtr<OrtEnv> env_;
  OrtPtr<OrtSessionOptions> options_;
  OrtPtr<OrtSession> session_;
  double load_seconds_ = 0;
  TensorSpec input_;
  TensorSpec output_;
  OrtPtr<OrtMemoryInfo> memory_info_;
  OrtPtr<OrtValue> input_tensor_;
  OrtPtr<OrtValue> output_tensor_;
};

}  // namespace tavorin::dml
