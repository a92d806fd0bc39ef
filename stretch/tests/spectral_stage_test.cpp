// SpectralStage: the frequency map, prediction of a steady partial, the
// silent case and the random spacings of the lock step.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "spectral_stage.h"
#include "stft.h"

namespace tavorin::stretch {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs one whole block on the stage.
void runBlock(SpectralStage& stage, const BlockInputs& inputs, float* spectra) {
  stage.setBlock(inputs);
  if (inputs.newSpectrum) stage.loadInput(spectra);
  for (std::size_t s = 0; s < stage.stepCount(inputs.newSpectrum, inputs.mapped); ++s) stage.runStep(s);
  stage.storeOutput(spectra);
}

TEST(SpectralStage, StepCountsPerBlockKind) {
  SpectralStage stage;
  stage.configure(2, 64, 128, 32);
  EXPECT_EQ(stage.stepCount(false, false), 1u + 2 + 8);
  EXPECT_EQ(stage.stepCount(true, false), 2u + 1 + 2 + 8 + 1);
  EXPECT_EQ(stage.stepCount(true, true), 2u + 4 + 1 + 2 + 8 + 1);
}

// Two single-bin peaks at 100 and 200, transposed by 2, land at 200.5 and
// 400.5; the bins within one bin of a peak keep its offset, and those
// between follow a smoothstep of the offset.
TEST(SpectralStage, FrequencyMapFromTwoPeaks) {
  const std::size_t bands = 1024;
  SpectralStage stage;
  stage.configure(1, bands, 2 * bands, 512);
  std::vector<float> spectra(2 * bands, 0.0f);
  spectra[2 * 100] = 1.0f;
  spectra[2 * 200] = 0.5f;
  runBlock(stage, {true, true, 1.0f, 2.0f}, spectra.data());

  ASSERT_EQ(stage.peaks().size(), 2u);
  EXPECT_FLOAT_EQ(stage.peaks()[0].sourceBin, 100.0f);
  EXPECT_FLOAT_EQ(stage.peaks()[0].targetBin, 200.5f);
  EXPECT_FLOAT_EQ(stage.peaks()[1].targetBin, 400.5f);
  const auto& map = stage.frequencyMap();
  for (std::size_t b = 0; b <= 200; ++b) {
    ASSERT_FLOAT_EQ(map[b].sourceBin, static_cast<float>(b) - 100.5f) << b;
    ASSERT_EQ(map[b].frequencySlope, 1.0f) << b;
  }
  EXPECT_FLOAT_EQ(map[201].sourceBin, 100.5f);  // beside the first peak
  EXPECT_EQ(map[201].frequencySlope, 1.0f);
  EXPECT_NEAR(map[300].sourceBin, 149.879, 1e-3);  // t = 98.5/198
  EXPECT_NEAR(map[300].frequencySlope, 0.24244, 1e-4);
  EXPECT_NEAR(map[399].sourceBin, 198.502, 1e-3);  // 1.5 bins below the second peak: almost its offset
  EXPECT_NEAR(map[399].frequencySlope, 0.9924, 1e-4);
  for (std::size_t b = 400; b < bands; ++b) {
    ASSERT_FLOAT_EQ(map[b].sourceBin, static_cast<float>(b) - 200.5f) << b;
    ASSERT_EQ(map[b].frequencySlope, 1.0f) << b;
  }
}

// Factor 1: no peaks are looked for and the map is the identity.
TEST(SpectralStage, UnmappedBlockUsesTheIdentityMap) {
  const std::size_t bands = 256;
  SpectralStage stage;
  stage.configure(1, bands, 2 * bands, 128);
  std::vector<float> spectra(2 * bands, 0.0f);
  spectra[2 * 40] = 1.0f;
  runBlock(stage, {true, false, 1.0f, 1.0f}, spectra.data());
  EXPECT_TRUE(stage.peaks().empty());
  for (std::size_t b = 0; b < bands; ++b) {
    ASSERT_EQ(stage.frequencyMap()[b].sourceBin, static_cast<float>(b));
    ASSERT_EQ(stage.frequencyMap()[b].frequencySlope, 1.0f);
  }
}

// All-zero spectra: no peaks, identity map, and zero output (the lock falls
// back to the forecast with its 1e-15 floor).
TEST(SpectralStage, SilentSpectraGiveSilentOutput) {
  const std::size_t bands = 256;
  SpectralStage stage;
  stage.configure(2, bands, 2 * bands, 128);
  std::vector<float> spectra(4 * bands, 0.0f);
  for (float factor : {1.0f, 1.5f}) {
    runBlock(stage, {true, factor != 1.0f, 1.0f, factor}, spectra.data());
    EXPECT_TRUE(stage.peaks().empty());
    for (std::size_t b = 0; b < bands; ++b) ASSERT_EQ(stage.frequencyMap()[b].sourceBin, static_cast<float>(b));
    for (float v : spectra) ASSERT_EQ(v, 0.0f);
  }
}

// A sinusoid centred on bin b0, analysed every H samples and processed at
// time factor 1, advances its output phase by 2π(b0 + ½)H/N per block.
TEST(SpectralStage, SteadyPartialAdvancesByItsBinPhase) {
  const std::size_t block = 1323, hop = 330, bin = 37;
  Stft stft;
  stft.configure(1, block, hop);
  stft.setInterval(hop);
  stft.reset(0.1f);
  SpectralStage stage;
  stage.configure(1, stft.bands(), stft.fftSize(), hop);
  const double n = static_cast<double>(stft.fftSize());
  const double omega = 2 * kPi * (bin + 0.5) / n;
  std::vector<float> chunk(block);
  std::size_t t = 0;
  auto push = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++t) chunk[i] = static_cast<float>(std::cos(omega * double(t)));
    const float* data[] = {chunk.data()};
    stft.pushInput(data, count);
  };
  push(block);
  double lastPhase = 0;
  for (int k = 0; k < 8; ++k) {
    stft.analyseFrame(0, 0);
    runBlock(stage, {true, false, 1.0f, 1.0f}, stft.spectra());
    std::complex<double> out(stft.spectrum(0)[2 * bin], stft.spectrum(0)[2 * bin + 1]);
    double phase = std::arg(out);
    if (k >= 2) {
      double step = std::remainder(phase - lastPhase - omega * hop, 2 * kPi);
      EXPECT_NEAR(step, 0.0, 1e-3) << "block " << k;
    }
    lastPhase = phase;
    push(hop);
  }
}

// Random spacings are drawn only above a time factor of 2: then one per
// existing neighbour side, bins ascending.
TEST(SpectralStage, RandomDrawsOnlyAboveTimeFactorTwo) {
  const std::size_t bands = 512;
  SpectralStage stage;
  stage.configure(2, bands, 2 * bands, 256);
  std::vector<float> spectra(4 * bands);
  for (std::size_t i = 0; i < spectra.size(); ++i) spectra[i] = std::sin(0.37f * static_cast<float>(i));
  const std::pair<float, unsigned long long> table[] = {{0.25f, 0}, {1.0f, 0}, {2.0f, 0}, {2.5f, 2 * bands - 2},
                                                        {330.0f, 2 * bands - 2}};
  for (auto [timeFactor, draws] : table) {
    std::mt19937 expected = stage.random();
    expected.discard(draws);
    std::vector<float> copy = spectra;
    runBlock(stage, {true, false, timeFactor, 1.0f}, copy.data());
    EXPECT_TRUE(stage.random() == expected) << "time factor " << timeFactor;
  }
}

}  // namespace
}  // namespace tavorin::stretch
