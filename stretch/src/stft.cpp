#include "stft.h"

#include <algorithm>
#include <cmath>

#include "fft_size.h"
#include "kaiser_window.h"

namespace tavorin::stretch {
namespace {

constexpr float kEmptyWindowSum = 1e-30f;

// dst[j] = sign·ring[(start + j) mod length]·window[j] for j < count.
template <bool Negate>
void windowedCopy(const float* ring, std::size_t length, std::size_t start, const float* window,
                  std::size_t count, float* dst) {
  std::size_t first = std::min(count, length - start);
  const float* src = ring + start;
  for (std::size_t j = 0; j < first; ++j) dst[j] = Negate ? -(src[j] * window[j]) : src[j] * window[j];
  for (std::size_t j = first; j < count; ++j) {
    float v = ring[j - first] * window[j];
    dst[j] = Negate ? -v : v;
  }
}

}  // namespace

void Stft::configure(std::size_t channels, std::size_t block, std::size_t interval) {
  channels_ = channels;
  block_ = block;
  interval_ = interval;
  fftSize_ = fftSizeForBlock(block);
  bands_ = fftSize_ / 2;
  ringLength_ = block + interval + 1;
  inputPos_ = 0;
  outputPos_ = 0;
  windowOffset_ = 0;
  inputRing_.assign(channels * ringLength_, 0.0f);
  outputRing_.assign(channels * block, 0.0f);
  windowSum_.assign(block, 0.0f);
  window_.assign(block, 0.0f);
  windowProduct_.assign(block, 0.0f);
  spectra_.assign(2 * channels * bands_, 0.0f);
  timeBuffer_.assign(fftSize_, 0.0f);
  fft_.configure(fftSize_);
}

void Stft::setInterval(std::size_t interval) {
  interval_ = interval;
  const std::size_t b = block_;
  kaiserWindow(window_.data(), b, kaiserBeta(b, interval));
  // Normalise each phase so that analysis × synthesis products overlap-add
  // to exactly one.
  for (std::size_t phase = 0; phase < interval && phase < b; ++phase) {
    double sum = 0.0;
    for (std::size_t i = phase; i < b; i += interval) sum += static_cast<double>(window_[i] * window_[i]);
    const double scale = 1.0 / std::sqrt(sum);
    for (std::size_t i = phase; i < b; i += interval) {
      window_[i] = static_cast<float>(static_cast<double>(window_[i]) * scale);
    }
  }
  std::size_t best = b >> 1;
  for (std::size_t i = 0; i < b; ++i) {
    if (window_[i] > window_[best]) best = i;
  }
  windowOffset_ = best;
  const float n = static_cast<float>(fftSize_);
  for (std::size_t j = 0; j < b; ++j) windowProduct_[j] = n * window_[j] * window_[j];
}

void Stft::reset(float weight) {
  const std::size_t b = block_, h = interval_;
  inputPos_ = b % ringLength_;
  outputPos_ = 0;
  std::fill(inputRing_.begin(), inputRing_.end(), 0.0f);
  std::fill(outputRing_.begin(), outputRing_.end(), 0.0f);
  std::fill(spectra_.begin(), spectra_.end(), 0.0f);
  std::fill(windowSum_.begin(), windowSum_.end(), 0.0f);
  addWindowProduct(0);
  // Downwards, so that entry i sums the products of all frames k·H earlier.
  if (b > h) {
    for (std::size_t i = b - h; i-- > 0;) windowSum_[i] += windowSum_[i + h];
  }
  for (float& s : windowSum_) s = weight * s + kEmptyWindowSum;
  retireOutput(h);
}

void Stft::addWindowProduct(std::size_t position) {
  const std::size_t b = block_;
  const std::size_t first = b - position;
  float* sum = windowSum_.data();
  const float* product = windowProduct_.data();
  for (std::size_t j = 0; j < first; ++j) sum[position + j] += product[j];
  for (std::size_t j = first; j < b; ++j) sum[j - first] += product[j];
}

namespace {

// What enters the history: NaN becomes 0, and anything beyond ±kInputLimit
// (infinities included) is clamped to it. The limit is 120 dB above full
// scale, far past any audio, yet far enough below where a bin's power and
// the stage's products of three spectra overflow float (about 10⁹) that no
// input can make the engine's state non-finite, which would otherwise
// outlive the input in every later frame.
constexpr float kInputLimit = 1e6f;

void admitInput(const float* src, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = src[i];
    dst[i] = std::fabs(v) <= kInputLimit ? v : (v > 0.0f ? kInputLimit : (v < 0.0f ? -kInputLimit : 0.0f));
  }
}

}  // namespace

void Stft::pushInput(const float* const* channelData, std::size_t n) {
  const std::size_t l = ringLength_;
  const std::size_t first = std::min(n, l - inputPos_);
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    float* ring = inputRing_.data() + ch * l;
    const float* src = channelData[ch];
    admitInput(src, first, ring + inputPos_);
    admitInput(src + first, n - first, ring);
  }
  inputPos_ = (inputPos_ + n) % l;
}

void Stft::analyseFrame(std::size_t channel, std::size_t delay) {
  const std::size_t b = block_, l = ringLength_, n = fftSize_, o = windowOffset_;
  const std::size_t start = (inputPos_ + 2 * l - b - delay) % l;
  const float* ring = inputRing_.data() + channel * l;
  float* time = timeBuffer_.data();
  // The window peak goes to time 0; what precedes it wraps to the end with
  // its sign flipped, which is what the half-bin transform's periodicity
  // (x[n + N] = -x[n]) asks for.
  windowedCopy<false>(ring, l, (start + o) % l, window_.data() + o, b - o, time);
  std::fill(time + (b - o), time + (n - o), 0.0f);
  windowedCopy<true>(ring, l, start, window_.data(), o, time + (n - o));
  fft_.forward(time, spectrum(channel));
}

void Stft::synthesiseFrame(std::size_t channel) {
  const std::size_t b = block_, n = fftSize_, o = windowOffset_, p = outputPos_;
  if (channel == 0) addWindowProduct(p);
  float* time = timeBuffer_.data();
  fft_.inverse(spectrum(channel), time);
  float* out = outputRing_.data() + channel * b;
  const float* w = window_.data();
  // Sample j of the frame goes to ring position (p + j) mod b; it comes from
  // time[j - o] for j ≥ o and from -time[n - o + j] for j < o. Cutting the
  // frame at the wrap point and at o leaves three branch-free runs.
  const std::size_t wrap = b - p;
  const std::size_t cuts[4] = {0, std::min(o, wrap), std::max(o, wrap), b};
  for (int s = 0; s < 3; ++s) {
    const std::size_t j0 = cuts[s], count = cuts[s + 1] - cuts[s];
    float* dst = out + (j0 >= wrap ? j0 - wrap : p + j0);
    const float* win = w + j0;
    if (j0 >= o) {
      const float* src = time + (j0 - o);
      for (std::size_t j = 0; j < count; ++j) dst[j] += src[j] * win[j];
    } else {
      const float* src = time + (n - o + j0);
      for (std::size_t j = 0; j < count; ++j) dst[j] -= src[j] * win[j];
    }
  }
}

void Stft::retireOutput(std::size_t n) {
  const std::size_t b = block_;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t pos = (outputPos_ + j) % b;
    for (std::size_t ch = 0; ch < channels_; ++ch) outputRing_[ch * b + pos] = 0.0f;
    windowSum_[pos] = kEmptyWindowSum;
  }
  outputPos_ = (outputPos_ + n) % b;
}

void Stft::emitOutput(float* const* outputs, std::size_t offset, std::size_t count) {
  const std::size_t b = block_;
  while (count > 0) {
    const std::size_t run = std::min(count, b - outputPos_);
    float* sum = windowSum_.data() + outputPos_;
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      float* ring = outputRing_.data() + ch * b + outputPos_;
      float* out = outputs[ch] + offset;
      for (std::size_t j = 0; j < run; ++j) {
        out[j] = ring[j] / sum[j];
        ring[j] = 0.0f;
      }
    }
    std::fill(sum, sum + run, kEmptyWindowSum);
    outputPos_ = (outputPos_ + run) % b;
    offset += run;
    count -= run;
  }
}

}  // namespace tavorin::stretch
