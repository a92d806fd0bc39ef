// Analysis and synthesis for one multichannel stream: the input history, the
// output overlap-add ring, the window and its running normalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "half_bin_real_fft.h"

namespace tavorin::stretch {

// Lifecycle: configure(C, B, H), setInterval(H), reset(weight); then any mix
// of the other calls. Only configure() and setInterval() allocate. Sizes are
// trusted: B ≥ 1 and 1 ≤ H ≤ B. One thread at a time.
//
// Scaling: the transform pair has gain N and windowSum accumulates N·w² per
// synthesised frame, so readOutputSample() returns unit-gain audio once every
// frame overlapping a sample has been synthesised.
class Stft {
 public:
  // Sizes every buffer (zero-filled) and plans the transform of length
  // fftSizeForBlock(block).
  void configure(std::size_t channels, std::size_t block, std::size_t interval);
  // Rebuilds the window for this hop (unit sum of squares in every phase) and
  // the window peak offset.
  void setInterval(std::size_t interval);
  // Clears history, output and spectra; pre-loads windowSum as if an endless
  // run of earlier frames had contributed with this weight.
  void reset(float weight);

  // Appends n ≤ B + H samples to each channel's history. NaN enters as 0 and
  // magnitudes beyond 10⁶ as ±10⁶, so the engine's state stays finite.
  void pushInput(const float* const* channelData, std::size_t n);
  // Windows the block of this channel's input ending `delay` samples before
  // the newest one, rotates its window peak to time 0 and transforms it into
  // the channel's spectrum.
  void analyseFrame(std::size_t channel, std::size_t delay);
  // Inverse-transforms the channel's spectrum and overlap-adds it at the
  // output position; channel 0 also adds one window product to windowSum.
  void synthesiseFrame(std::size_t channel);
  float readOutputSample(std::size_t channel) const {
    return outputRing_[channel * block_ + outputPos_] / windowSum_[outputPos_];
  }
  // Clears and steps past n output positions.
  void retireOutput(std::size_t n);
  // For j < count: outputs[ch][offset + j] = readOutputSample(ch), then
  // retireOutput(1); done a contiguous run at a time.
  void emitOutput(float* const* outputs, std::size_t offset, std::size_t count);

  std::size_t channels() const { return channels_; }
  std::size_t blockLength() const { return block_; }
  std::size_t interval() const { return interval_; }
  std::size_t fftSize() const { return fftSize_; }
  std::size_t bands() const { return bands_; }
  std::size_t windowOffset() const { return windowOffset_; }
  std::size_t outputPos() const { return outputPos_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& windowSum() const { return windowSum_; }
  // channels × bands interleaved complex values, channel-major.
  float* spectra() { return spectra_.data(); }
  const float* spectra() const { return spectra_.data(); }
  float* spectrum(std::size_t channel) { return spectra_.data() + 2 * channel * bands_; }

 private:
  void addWindowProduct(std::size_t position);

  std::size_t channels_ = 0;
  std::size_t block_ = 0;
  std::size_t interval_ = 0;
  std::size_t fftSize_ = 0;
  std::size_t bands_ = 0;
  std::size_t ringLength_ = 0;
  std::size_t inputPos_ = 0;
  std::size_t outputPos_ = 0;
  std::size_t windowOffset_ = 0;
  std::vector<float> inputRing_;      // channels × ringLength
  std::vector<float> outputRing_;     // channels × block
  std::vector<float> windowSum_;      // block
  std::vector<float> window_;         // block
  std::vector<float> windowProduct_;  // block: N·window²
  std::vector<float> spectra_;        // channels × bands × 2
  std::vector<float> timeBuffer_;     // N
  HalfBinRealFft fft_;
};

}  // namespace tavorin::stretch
