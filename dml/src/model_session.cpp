/*
 * Loads an ONNX model through the ONNX Runtime C API and runs it on buffers the caller supplies.
 * The constructor makes the environment and options, creates the session, then reads name and
 * shape of the first input and output, refusing shapes whose element count is not fixed. After
 * that, bind() must come before the first run(), which reuses the bound tensors. Raw handles from
 * the API go into an OrtPtr soon after creation, so a later failing check does not leak them.
 */
#include "model_session.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "execution_provider.h"
#include "model_declarations.h"

namespace tavorin::dml {
namespace {

constexpr int kLanguageProjectionCpp = 1;

OrtPtr<OrtEnv> make_env() {
  const OrtApi& api = ort_api();
  OrtEnv* env = nullptr;
  check(api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "tavorin-dml", &env));
  OrtPtr<OrtEnv> owned(env);
  check(api.SetLanguageProjection(env, static_cast<OrtLanguageProjection>(kLanguageProjectionCpp)));
  check(api.DisableTelemetryEvents(env));
  return owned;
}

// Copies a name the runtime allocated and gives the memory back at once.
std::string take_name(OrtAllocator* allocator, char* name) {
  std::string copy(name);
  check(ort_api().AllocatorFree(allocator, name));
  return copy;
}

}  // namespace

// `raw` stays usable for the calls below because `options` owns the same object until it is
// returned.
OrtPtr<OrtSessionOptions> make_session_options(int32_t adapter_index, bool fusion) {
  const OrtApi& api = ort_api();
  OrtSessionOptions* raw = nullptr;
  check(api.CreateSessionOptions(&raw));
  OrtPtr<OrtSessionOptions> options(raw);
  check(api.SetSessionGraphOptimizationLevel(raw, ORT_ENABLE_ALL));
  // The DirectML provider supports neither memory patterns nor parallel execution, so this and the
  // sequential mode below belong together.
  check(api.DisableMemPattern(raw));
  check(api.SetSessionExecutionMode(raw, ORT_SEQUENTIAL));
  if (provider_forbids_cpu_fallback()) {
    // With this entry, session creation fails if some node would have to run on the CPU provider,
    // instead of quietly running it there.
    check(api.AddSessionConfigEntry(raw, "session.disable_cpu_ep_fallback", "1"));
  }
  if (!fusion) check(api.AddSessionConfigEntry(raw, "ep.dml.disable_graph_fusion", "1"));
  append_execution_provider(raw, adapter_index);
  return options;
}

std::string shape_text(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Multiplies the dimensions, so [2,3,4] gives 24 and an empty shape, a scalar, gives 1. A zero
// dimension makes the count 0, but a negative one after it is still refused.
int64_t element_count(const std::string& what, std::span<const int64_t> shape) {
  // Bytes (4 per float) must fit a signed 64-bit size as well.
  constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max() / 4;
  int64_t count = 1;
  for (const int64_t dim : shape) {
    if (dim < 0) {
      throw std::runtime_error(what + " has a dimension that is not fixed: shape " + shape_text(shape));
    }
    // Tested by division before multiplying, because signed overflow is undefined; the zero test
    // keeps the division valid. Example: with count = 2^40 and dim = 2^30 the limit is 2^31 - 1,
    // so it throws.
    if (dim != 0 && count > kMaxCount / dim) {
      throw std::runtime_error(what + " has too many elements: shape " + shape_text(shape));
    }
    count *= dim;
  }
  return count;
}

ModelSession::ModelSession(const NativeString& model_path, int32_t adapter_index, bool fusion)
    : env_(make_env()), options_(make_session_options(adapter_index, fusion)) {
  // Only CreateSession is timed; the environment and options already exist from the initialiser
  // list.
  const auto started = std::chrono::steady_clock::now();
  OrtSession* session = nullptr;
  check(ort_api().CreateSession(env_.get(), model_path.c_str(), options_.get(), &session));
  session_.reset(session);
  const auto loaded = std::chrono::steady_clock::now();
  load_seconds_ = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(loaded - started).count()) /
                  1'000'000'000.0;
  // read_spec asks the session, so it can only run once session_ is set.
  input_ = read_spec(model_path, true);
  output_ = read_spec(model_path, false);
}

TensorSpec ModelSession::read_spec(const NativeString& model_path, bool is_input) {
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  check(api.GetAllocatorWithDefaultOptions(&allocator));
  TensorSpec described;
  char* name = nullptr;
  OrtTypeInfo* raw_info = nullptr;
  if (is_input) {
    check(api.SessionGetInputName(session_.get(), 0, allocator, &name));
    described.name = take_name(allocator, name);
    check(api.SessionGetInputTypeInfo(session_.get(), 0, &raw_info));
  } else {
    check(api.SessionGetOutputName(session_.get(), 0, allocator, &name));
    described.name = take_name(allocator, name);
    check(api.SessionGetOutputTypeInfo(session_.get(), 0, &raw_info));
  }
  OrtPtr<OrtTypeInfo> info(raw_info);
  // A view into `info`, not an object of its own: it must not be released and is valid only while
  // `info` lives. The cast leaves it null for types such as sequences and maps.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(api.CastTypeInfoToTensorInfo(info.get(), &tensor));
  if (tensor == nullptr) {
    throw std::runtime_error(std::string(is_input ? "input " : "output ") + described.name + " is not a tensor");
  }
  const std::string what = std::string(is_input ? "input " : "output ") + described.name;
  size_t rank = 0;
  check(api.GetDimensionsCount(tensor, &rank));
  // The runtime gives no dimensions both for a scalar input and for one
  // declared without a shape; only the file tells them apart.
  if (is_input && rank == 0 && declared_input_shape_in_file(model_path, described.name) == DeclaredShape::absent) {
    throw std::runtime_error(what + " has no shape, so its rank is not known");
  }
  // Rank 0 leaves the shape empty and the count 1. A dimension the model leaves open arrives as
  // -1, which element_count turns into an exception.
  described.shape.resize(rank);
  check(api.GetDimensions(tensor, described.shape.data(), rank));
  described.count = element_count(what, described.shape);
  return described;
}

// The tensors point at the caller's memory without copying it. Binding again replaces the earlier
// tensors.
void ModelSession::bind(std::span<float> input, std::span<float> output) {
  const OrtApi& api = ort_api();
  OrtMemoryInfo* memory = nullptr;
  check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  // memory_info_ takes ownership here, and `memory` remains a valid plain pointer for the two
  // calls below.
  memory_info_.reset(memory);
  OrtValue* value = nullptr;
  check(api.CreateTensorWithDataAsOrtValue(memory, input.data(), input.size_bytes(), input_.shape.data(),
                                           input_.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
  input_tensor_.reset(value);
  value = nullptr;
  check(api.CreateTensorWithDataAsOrtValue(memory, output.data(), output.size_bytes(), output_.shape.data(),
                                           output_.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
  output_tensor_.reset(value);
}

void ModelSession::run() {
  const char* input_name = input_.name.c_str();
  const char* output_name = output_.name.c_str();
  const OrtValue* inputs[] = {input_tensor_.get()};
  OrtValue* outputs[] = {output_tensor_.get()};
  // Because outputs[0] is already a tensor, the runtime writes into the bound output buffer
  // instead of allocating a new one.
  check(ort_api().Run(session_.get(), nullptr, &input_name, inputs, 1, &output_name, 1, outputs));
}

}  // namespace tavorin::dml
