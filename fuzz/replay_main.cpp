// Replays a fuzz target without libFuzzer: every file of the given corpus
// directories, then deterministic mutations of them (bit flips, truncations,
// insertions), so that a plain build exercises each target on every test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Supplied by the fuzz target linked with this main; a target reports a failure by aborting, so
// the return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Makes one random edit on a copy, leaving the seed intact.
Bytes mutate(const Bytes& seed, std::mt19937& random) {
  Bytes out = seed;
  switch (random() % 4) {
    case 0:
      if (!out.empty()) out[random() % out.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
      break;
    case 1:
      // The new length is strictly shorter: 10 bytes become 0 to 9.
      out.resize(out.empty() ? 0 : random() % out.size());
      break;
    case 2:
      // Inserts before an existing byte; only an empty input grows at its end.
      out.insert(out.begin() + static_cast<long>(out.empty() ? 0 : random() % out.size()),
                 static_cast<uint8_t>(random()));
      break;
    default:
      if (!out.empty()) out[random() % out.size()] = static_cast<uint8_t>(random());
      break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    // A missing corpus directory is skipped, not an error.
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Without any corpus the target still runs, starting from one empty input.
  if (seeds.empty()) seeds.emplace_back();

  // The fixed seed yields the same random sequence on every run.
  std::mt19937 random(12345);
  size_t runs = 0;
  for (const Bytes& seed : seeds) {
    run(seed);
    ++runs;
    Bytes current = seed;
    for (int round = 0; round < 2000; ++round) {
      // Mutations pile up for 15 rounds, then the seed is restored so that inputs stay near it.
      current = (round % 16 == 0) ? seed : mutate(current, random);
      run(current);
      ++runs;
    }
  }
  std::printf("replayed %zu inputs from %zu seeds\n", runs, seeds.size());
  return 0;
}
