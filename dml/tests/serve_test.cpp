/*
 * Runs the program's serve command as a child process on small models and checks the bytes it
 * writes back. Request helpers build the standard input, serve() starts the child and splits its
 * output into a first line and binary frames, and the tests compare those with values they compute
 * themselves. All requests are handed over at once, so answers are matched to requests purely by
 * their order. The last two tests start no child: they call the session options and the runtime
 * lookup directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "model_session.h"
#include "ort_runtime.h"
#include "test_paths.h"

namespace tavorin::dml {
namespace {

using nlohmann::ordered_json;
constexpr int64_t kCount = 882;

// One reply: a 28-byte header of status (4 bytes), length, current and peak (8 each), then the
// payload. The header has no padding, so its fields are copied one by one, not as a struct. The
// length counts floats when status is 0 and bytes otherwise.
struct Frame {
  int32_t status = -1;
  int64_t length = 0;
  int64_t current = 0;
  int64_t peak = 0;
  std::string payload;
  // Meaningful for status 0 only, since a failure's payload is text. Copying avoids reading floats
  // through a char pointer that may not be aligned for them.
  std::vector<float> floats() const {
    std::vector<float> values(payload.size() / 4);
    std::memcpy(values.data(), payload.data(), values.size() * 4);
    return values;
  }
};

// The first line keeps its newline. A nonzero leftover means the output ended in the middle of a
// frame or carried stray bytes.
struct ServeRun {
  int status = -1;
  std::string first_line;
  std::vector<Frame> frames;
  size_t leftover = 0;  // bytes after the last whole frame
};

// The count is written as given and not checked against the values, which lets tests send headers
// that lie, such as -5 with no floats or 2^60 with 64.
std::string request_bytes(int64_t count, const std::vector<float>& values) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &count, 8);
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  return bytes;
}

// Steps of 0.25 are exact in a float at these sizes: a start of 1 gives 1, 1.25, and so on up to
// 221.25 for 882 values.
std::vector<float> ramp(int64_t count, float start) {
  std::vector<float> values(static_cast<size_t>(count));
  for (size_t i = 0; i < values.size(); ++i) values[i] = start + static_cast<float>(i) * 0.25f;
  return values;
}

// A well-formed request is 8 + 882 * 4 = 3536 bytes.
std::string right_request(float start) { return request_bytes(kCount, ramp(kCount, start)); }

// The extra arguments replace the default adapter index instead of adding to it, so a caller that
// passes an option must repeat the "0".
ServeRun serve(const std::string& model, const std::string& input, std::vector<std::string> extra = {"0"}) {
  std::vector<std::string> args = {testing::kProgram, "serve", testing::model_path(model)};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto result = testing::run_child(args, input);
  ServeRun run;
  run.status = result.status;
  const auto end = result.out.find('\n');
  // Without a newline the whole output counts as the first line, and no frames are looked for.
  run.first_line = result.out.substr(0, end == std::string::npos ? result.out.size() : end + 1);
  std::string_view rest(result.out);
  rest.remove_prefix(run.first_line.size());
  while (rest.size() >= 28) {
    Frame frame;
    std::memcpy(&frame.status, rest.data(), 4);
    std::memcpy(&frame.length, rest.data() + 4, 8);
    std::memcpy(&frame.current, rest.data() + 12, 8);
    std::memcpy(&frame.peak, rest.data() + 20, 8);
    // An answer of length 882 occupies 3528 bytes, while a failure of length 27 occupies 27.
    const size_t payload = static_cast<size_t>(frame.status == 0 ? frame.length * 4 : frame.length);
    // Nothing has been removed yet for this frame, so an incomplete one is counted in the leftover
    // with its header.
    if (rest.size() < 28 + payload) break;
    frame.payload = std::string(rest.substr(28, payload));
    run.frames.push_back(frame);
    rest.remove_prefix(28 + payload);
  }
  run.leftover = rest.size();
  return run;
}

// The model computes 2x + 0.5, so a ramp from 1 must come back as 2.5, 3.0, 3.5 and so on. A
// failed ASSERT leaves only this helper; the calling test carries on.
void expect_answer(const Frame& frame, float start) {
  ASSERT_EQ(frame.status, 0) << frame.payload;
  ASSERT_EQ(frame.length, kCount);
  const auto input = ramp(kCount, start);
  const auto output = frame.floats();
  // The size must match before the loop indexes both vectors.
  ASSERT_EQ(output.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) ASSERT_FLOAT_EQ(output[i], input[i] * 2 + 0.5f) << i;
  EXPECT_GE(frame.peak, frame.current);
}

// The ready line, keys in order, announces 882 floats each way.
TEST(Serve, AnnouncesReadinessWithCounts) {
  // Empty input means the child meets the end of its input right after the ready line, which must
  // count as a normal exit.
  const auto run = serve("mul_add.onnx", "");
  EXPECT_EQ(run.status, 0);
  const auto ready = ordered_json::parse(run.first_line);
  std::vector<std::string> keys;
  for (const auto& item : ready.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "adapter", "load_s", "input", "output", "vram"}));
  EXPECT_EQ(ready["ready"], true);
  EXPECT_TRUE(ready["adapter"].get<std::string>().starts_with("llvmpipe"));
  EXPECT_EQ(ready["input"], kCount);
  EXPECT_EQ(ready["output"], kCount);
  EXPECT_EQ(ready["vram"], -1);
  EXPECT_NE(run.first_line.find("\"load_s\":0."), std::string::npos) << "two decimals: " << run.first_line;
  EXPECT_TRUE(run.frames.empty());
  EXPECT_EQ(run.leftover, 0u);
}

// The request table: what the host sends, and the frames it gets back, in order.
TEST(Serve, AnswersEachRequestInOrder) {
  enum Expect { kAnswer, kMismatch12, kMismatchMinus5 };
  // Starts holds entries for answered requests only, so it can be shorter than frames: after one
  // mismatch and one answer, frame 1 uses start 0.
  struct Case {
    const char* what;
    std::string input;
    std::vector<Expect> frames;
    std::vector<float> starts;  // the ramp start of each answered request
  } cases[] = {
      {"closed after the ready line", "", {}, {}},
      {"two requests", right_request(1) + right_request(-3), {kAnswer, kAnswer}, {1, -3}},
      {"12 floats, then a right one", request_bytes(12, ramp(12, 0)) + right_request(7), {kMismatch12, kAnswer}, {7}},
      {"count -5, then a right one", request_bytes(-5, {}) + right_request(2), {kMismatchMinus5, kAnswer}, {2}},
      {"truncated header", right_request(1) + std::string(5, '\0'), {kAnswer}, {1}},
      {"truncated payload", right_request(1) + right_request(4).substr(0, 8 + 400), {kAnswer}, {1}},
      {"huge count, input ends while skipping", request_bytes(int64_t{1} << 60, ramp(64, 0)), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = serve("mul_add.onnx", c.input);
    // Input that ends inside a header or payload is a normal end too: status 0 and no frame for
    // the partial request.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.leftover, 0u);
    // Fatal, because the loop below indexes the received frames by the expected count.
    ASSERT_EQ(run.frames.size(), c.frames.size());
    size_t answered = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& frame = run.frames[i];
      if (c.frames[i] == kAnswer) {
        expect_answer(frame, c.starts[answered++]);
        continue;
      }
      // A right request follows each mismatch in the table, so its answer also proves that the
      // child skipped exactly the announced floats, or none for -5.
      const std::string message =
          c.frames[i] == kMismatch12 ? "expected 882 floats, got 12" : "expected 882 floats, got -5";
      EXPECT_EQ(frame.status, 1);
      EXPECT_EQ(frame.length, static_cast<int64_t>(message.size()));
      EXPECT_EQ(frame.current, 0);
      EXPECT_EQ(frame.peak, 0);
      EXPECT_EQ(frame.payload, message);
    }
  }
  // Pins the byte count of the message; the variant ending in -5 is equally long.
  EXPECT_EQ(std::string("expected 882 floats, got 12").size(), 27u);
}

// A scalar input (rank 0, unlike an input without a shape) is one float.
TEST(Serve, ServesAScalarModel) {
  // The model adds 1: 2.5 becomes 3.5 and -1 becomes 0. These values are exact in a float, so
  // plain equality is enough.
  const auto run = serve("scalar.onnx", request_bytes(1, {2.5f}) + request_bytes(1, {-1.0f}));
  EXPECT_EQ(run.status, 0);
  const auto ready = ordered_json::parse(run.first_line);
  EXPECT_EQ(ready["input"], 1);
  EXPECT_EQ(ready["output"], 1);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].floats(), std::vector<float>{3.5f});
  EXPECT_EQ(run.frames[1].floats(), std::vector<float>{0.0f});
}

// Switching fusion off keeps the model serving.
TEST(Serve, ServesWithFusionOff) {
  const auto run = serve("mul_add.onnx", right_request(5), {"0", "nofusion"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.frames.size(), 1u);
  expect_answer(run.frames[0], 5);
}

// An int64 first input cannot take the float tensor: every run fails with a
// failure frame carrying the runtime's message, and serving goes on.
TEST(Serve, FailedRunsGetFailureFrames) {
  const auto run = serve("int64_input.onnx", right_request(1) + right_request(2));
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(ordered_json::parse(run.first_line)["ready"]);
  ASSERT_EQ(run.frames.size(), 2u);
  for (const auto& frame : run.frames) {
    EXPECT_EQ(frame.status, 1);
    // The wording belongs to the runtime, so only its presence and its length in bytes are
    // checked.
    EXPECT_FALSE(frame.payload.empty());
    EXPECT_EQ(frame.length, static_cast<int64_t>(frame.payload.size()));
  }
}

// Failures before serving: an error line instead of the ready line, status 1.
TEST(Serve, SetupFailuresGiveAnErrorLine) {
  // The index is read as a leading number: " -2" is reported as -2 without its space, and "1x" as
  // 1 without its letter.
  struct Case {
    const char* model;
    std::string index;
    std::string error_contains;
  } cases[] = {
      {"dynamic.onnx", "0", "input x has a dimension that is not fixed: shape [-1,882]"},
      {"no_shape.onnx", "0", "input x has no shape, so its rank is not known"},
      {"missing.onnx", "0", "missing.onnx"},
      {"mul_add.onnx", "7", "no adapter 7"},
      {"mul_add.onnx", " -2", "no adapter -2"},
      {"mul_add.onnx", "1x", "no adapter 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (" " + c.index));
    // A request is sent even though setup fails, to show that nothing is answered after the error
    // line.
    const auto run = serve(c.model, right_request(1), {c.index});
    EXPECT_EQ(run.status, 1);
    const auto line = ordered_json::parse(run.first_line);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line["error"].get<std::string>().find(c.error_contains), std::string::npos) << run.first_line;
    EXPECT_TRUE(run.frames.empty());
    EXPECT_EQ(run.leftover, 0u);
  }
}

// Letters as the index select adapter 0.
TEST(Serve, LettersSelectTheFirstAdapter) {
  const auto run = serve("mul_add.onnx", right_request(3), {"abc"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.frames.size(), 1u);
  expect_answer(run.frames[0], 3);
}

// The options carry the fusion entry only when fusion is off; the CPU
// fallback entry is absent where the CPU provider is the only one.
TEST(Serve, SessionOptionsFollowTheFusionSwitch) {
  const OrtApi& api = ort_api();
  for (const bool fusion : {true, false}) {
    const auto options = make_session_options(0, fusion);
    // Starting at -1 makes a value the call never wrote fail both expectations.
    int has_fusion = -1;
    int has_fallback = -1;
    // This asks whether the entry exists, not what value it has.
    check(api.HasSessionConfigEntry(options.get(), "ep.dml.disable_graph_fusion", &has_fusion));
    check(api.HasSessionConfigEntry(options.get(), "session.disable_cpu_ep_fallback", &has_fallback));
    EXPECT_EQ(has_fusion, fusion ? 0 : 1);
    EXPECT_EQ(has_fallback, 0);
  }
}

// A runtime without the wanted table version is refused with a message.
TEST(Serve, RuntimeWithoutTheApiVersionIsRefused) {
  try {
    find_ort_api(*OrtGetApiBase(), 1000);
    // Reached only if the lookup returned; FAIL then leaves the test at once.
    FAIL() << "no exception";
  } catch (const RuntimeFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("does not offer API version 1000"), std::string::npos);
  }
  // The version the tests are built against must be accepted, so the refusal above comes from the
  // number asked for.
  EXPECT_NO_THROW(find_ort_api(*OrtGetApiBase(), kOrtApiVersion));
}

}  // namespace
}  // namespace tavorin::dml
