#include <algorithm>
#include <exception>
#include <vector>

#include "adapters.h"
#include "commands.h"
#include "line_formats.h"
#include "memory_sampler.h"
#include "model_session.h"
#include "request_loop.h"

namespace tavorin::dml {
namespace {

int fail(ByteSink& out, std::string_view message) {
  out.write(error_line(message));
  out.flush();
  return kExitFailed;
}

// Setup and the request loop; everything here may throw, and the caller
// turns that into an error line. The buffers are declared before the session
// so that the tensors over them (owned by the session) go first.
void load_and_serve(const ServeCommand& command, const gpu::Adapter& adapter, const MemorySampler& sampler,
                    ByteSource& in, ByteSink& out) {
  std::vector<float> input;
  std::vector<float> output;
  ModelSession session(command.model_path, command.adapter_index, command.fusion);
  out.write(ready_line(adapter.description().name, session.load_seconds(), session.input().count,
                       session.output().count, local_usage_or_unknown(&adapter)));
  out.flush();

  // One element at least, so that an empty tensor still has an address.
  input.assign(static_cast<size_t>(session.input().count) + 1, 0.0f);
  output.assign(static_cast<size_t>(session.output().count) + 1, 0.0f);
  const std::span<float> input_view(input.data(), input.size() - 1);
  const std::span<float> output_view(output.data(), output.size() - 1);
  session.bind(input_view, output_view);

  RequestTarget target;
  target.input = input_view;
  target.output = output_view;
  target.run = [&session] { session.run(); };
  target.memory = [&adapter, &sampler] {
    const int64_t current = local_usage_or_unknown(&adapter);
    return MemoryFigures{current, std::max(sampler.peak(), current)};
  };
  serve_requests(in, out, target);
}

}  // namespace

int serve(const ServeCommand& command, ByteSource& in, ByteSink& out) {
  const auto adapter = adapter_by_index(command.adapter_index);
  if (!adapter) return fail(out, "no adapter " + std::to_string(command.adapter_index));
  // The sampler runs from before the model loads, so the peak covers loading.
  // Its destructor joins it before the adapter is released (and, on failure,
  // before the error line is written). A sampler that cannot start is a
  // failure like any other.
  try {
    MemorySampler sampler([&adapter] { return local_usage_or_unknown(adapter.get()); });
    load_and_serve(command, *adapter, sampler, in, out);
  } catch (const std::exception& failure) {
    return fail(out, failure.what());
  }
  return kExitOk;
}

}  // namespace tavorin::dml
