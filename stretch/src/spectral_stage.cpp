#include "spectral_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "twiddle.h"

namespace tavorin::stretch {
namespace {

constexpr float kPowerFloor = 1e-15f;
// Output bins within this distance of a peak (at most a quarter of the way
// to the next one) take exactly that peak's offset.
constexpr float kPeakFlat = 1.0f;

inline ComplexValue times(ComplexValue a, ComplexValue b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
// a·conj(b)
inline ComplexValue timesConjugate(ComplexValue a, ComplexValue b) {
  return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}
inline ComplexValue conjugate(ComplexValue a) { return {a.re, -a.im}; }
inline float power(ComplexValue a) { return a.re * a.re + a.im * a.im; }
inline ComplexValue scaled(ComplexValue a, float s) { return {a.re * s, a.im * s}; }

// Splits x into ⌊x⌋ and x - ⌊x⌋. Far-out positions are clamped first; they
// read zeros either way. With SSE4.1 the floor is a single instruction;
// baseline x86-64 gets it from truncation.
inline std::ptrdiff_t splitPosition(float x, float& fraction) {
  x = std::min(std::max(x, -1e9f), 1e9f);
#ifdef __SSE4_1__
  const float whole = std::floor(x);
  fraction = x - whole;
  return static_cast<std::ptrdiff_t>(whole);
#else
  auto i = static_cast<std::ptrdiff_t>(x);
  if (static_cast<float>(i) > x) --i;
  fraction = x - static_cast<float>(i);
  return i;
#endif
}

// v[i] + (v[i+1] - v[i])·f at x = i + f; bins outside [0, bands) read 0.
template <class T>
inline T valueAt(const T* v, std::size_t bands, std::ptrdiff_t i) {
  return i >= 0 && static_cast<std::size_t>(i) < bands ? v[i] : T{};
}

inline ComplexValue interpolate(const ComplexValue* v, std::size_t bands, float x) {
  float f;
  const std::ptrdiff_t i = splitPosition(x, f);
  ComplexValue a, b;
  if (static_cast<std::size_t>(i) < bands - 1) {  // both neighbours inside (i ≥ 0)
    a = v[i];
    b = v[i + 1];
  } else {
    a = valueAt(v, bands, i);
    b = valueAt(v, bands, i + 1);
  }
  return {a.re + (b.re - a.re) * f, a.im + (b.im - a.im) * f};
}

// dst[k] = forecast[k]·conj(X(map[k].sourceBin - spacing)) for k in
// [from, to), X interpolated in `in` as above. Only bins whose `needed` mask
// has `channel` set are computed; the others are left alone (nobody reads them).
void neighbourTerms(const ComplexValue* in, std::size_t bands, const ComplexValue* forecast,
                    const SpectralStage::MapEntry* map, std::size_t from, std::size_t to, float spacing,
                    ComplexValue* dst, const std::uint32_t* needed, std::uint32_t channel) {
  for (std::size_t k = from; k < to; ++k) {
    if (needed[k] & channel) dst[k] = timesConjugate(forecast[k], interpolate(in, bands, map[k].sourceBin - spacing));
  }
}

}  // namespace

SpectralStage::SpectralStage() : random_(std::random_device{}()) {}

void SpectralStage::configure(std::size_t channels, std::size_t bands, std::size_t fftSize, std::size_t interval) {
  channels_ = channels;
  bands_ = bands;
  fftSize_ = fftSize;
  interval_ = interval;
  const std::size_t all = channels * bands;
  input_.assign(all, ComplexValue{});
  previous_.assign(all, ComplexValue{});
  output_.assign(all, ComplexValue{});
  energy_.assign(all, 0.0f);
  forecastEnergy_.assign(all, 0.0f);
  forecastInput_.assign(all, ComplexValue{});
  nearTerm_.assign(all, ComplexValue{});
  mainChannel_.assign(bands, 0);
  nearNeeded_.assign(bands, 0);
  map_.assign(bands, MapEntry{0.0f, 1.0f});
  identityMap_ = false;
  peaks_.clear();
  peaks_.reserve(bands / 2);
  totalEnergy_.assign(bands, 0.0f);
  smoothedEnergy_.assign(bands, 0.0f);
  smoothingState_ = 0.0f;

  advanceRotor_.assign(bands, ComplexValue{});
  const double ratio = static_cast<double>(interval) / static_cast<double>(fftSize);
  Twiddle first = twiddleAt(kTwoPi / 2 * ratio);
  Twiddle step = twiddleAt(kTwoPi * ratio);
  ComplexValue rotor{first.re, first.im};
  for (std::size_t b = 0; b < bands; ++b) {
    advanceRotor_[b] = rotor;
    rotor = times(rotor, ComplexValue{step.re, step.im});
  }
  // e^(+2πi·k·H/N), the advance at position k - ½, for k = 0 … bands.
  midpointRotor_.resize(bands + 1);
  sourceAdvance_.assign(bands, ComplexValue{});
  advanceCos_.assign(bands, 0.0f);
  advanceSin_.assign(bands, 0.0f);
  advanceIndex_.assign(bands, 0);
  for (std::size_t k = 0; k <= bands; ++k) {
    const Twiddle t = twiddleAt(std::fmod(kTwoPi * static_cast<double>(k) * ratio, kTwoPi));
    midpointRotor_[k] = {t.re, t.im};
  }
  binAdvance_ = static_cast<float>(kTwoPi * ratio);
}

void SpectralStage::clear() {
  std::fill(input_.begin(), input_.end(), ComplexValue{});
  std::fill(previous_.begin(), previous_.end(), ComplexValue{});
  std::fill(output_.begin(), output_.end(), ComplexValue{});
  std::fill(energy_.begin(), energy_.end(), 0.0f);
}

void SpectralStage::loadPrevious(const float* spectra) {
  std::memcpy(previous_.data(), spectra, previous_.size() * sizeof(ComplexValue));
}

void SpectralStage::loadInput(const float* spectra) {
  std::memcpy(input_.data(), spectra, input_.size() * sizeof(ComplexValue));
}

void SpectralStage::storeOutput(float* spectra) const {
  std::memcpy(spectra, output_.data(), output_.size() * sizeof(ComplexValue));
}

std::size_t SpectralStage::stepCount(bool newSpectrum, bool mapped) const {
  return (newSpectrum ? channels_ : 0) + (mapped ? 4 : 0) + 1 + channels_ + 8 + (newSpectrum ? 1 : 0);
}

void SpectralStage::runStep(std::size_t step) {
  const std::size_t c = channels_;
  if (block_.newSpectrum) {
    if (step < c) return advance(step);
    step -= c;
  }
  if (block_.mapped) {
    if (step == 0) return measure();
    if (step == 1 || step == 2) return smooth();
    if (step == 3) return findPeaks();
    step -= 4;
  }
  if (step == 0) return buildMap();
  step -= 1;
  if (step < c) return predict(step);
  step -= c;
  if (step < 8) return lock(step);
  step -= 8;
  if (block_.newSpectrum && step == 0) keep();
}

// Moves the previous output forward by the phase a partial at each bin's
// centre frequency gains over one output interval. The previous input gets
// the same advance, but at the fractional position each output bin reads it
// from, in predict().
void SpectralStage::advance(std::size_t channel) {
  ComplexValue* out = output_.data() + channel * bands_;
  const ComplexValue* rotor = advanceRotor_.data();
  for (std::size_t b = 0; b < bands_; ++b) out[b] = times(out[b], rotor[b]);
}

void SpectralStage::measure() {
  std::fill(totalEnergy_.begin(), totalEnergy_.end(), 0.0f);
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    const ComplexValue* in = input_.data() + ch * bands_;
    float* energy = energy_.data() + ch * bands_;
    for (std::size_t b = 0; b < bands_; ++b) {
      energy[b] = power(in[b]);
      totalEnergy_[b] += energy[b];
    }
  }
  smoothedEnergy_ = totalEnergy_;
  smoothingState_ = 0.0f;
}

// One backward and one forward pass of a one-pole smoother across the bins;
// its state carries over between passes and steps. The recurrence
// s ← s + (e - s)·k is run as s ← a·s + k·e with a = 1 - k, two bins per
// link of the dependency chain (s₂ = a²·s + (a·k·e₁ + k·e₂)), which keeps
// the result to float accuracy at a third of the latency.
void SpectralStage::smooth() {
  const float k = 1.0f / (1.0f + 0.5f * (static_cast<float>(fftSize_) / static_cast<float>(interval_)));
  const float a = 1.0f - k, a2 = a * a;
  float state = smoothingState_;
  float* e = smoothedEnergy_.data();
  const std::size_t n = bands_;
  auto pass = [&](auto index) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      float& first = e[index(i)];
      float& second = e[index(i + 1)];
      const float c1 = k * first, c2 = k * second;
      const float next2 = a2 * state + (a * c1 + c2);
      first = a * state + c1;
      second = next2;
      state = next2;
    }
    for (; i < n; ++i) {
      float& v = e[index(i)];
      state = a * state + k * v;
      v = state;
    }
  };
  pass([n](std::size_t i) { return n - 1 - i; });
  pass([](std::size_t i) { return i; });
  smoothingState_ = state;
}

// A peak is a run of bins standing above the smoothed envelope; it is placed
// at the run's energy-weighted centre and moved to transposeFactor times its
// frequency.
void SpectralStage::findPeaks() {
  peaks_.clear();
  const float* total = totalEnergy_.data();
  const float* smoothed = smoothedEnergy_.data();
  const float n = static_cast<float>(fftSize_);
  std::size_t b = 0;
  while (b < bands_) {
    if (smoothed[b] < total[b]) {
      float weighted = 0.0f, sum = 0.0f;
      while (b < bands_ && total[b] > smoothed[b]) {
        weighted += static_cast<float>(b) * total[b];
        sum += total[b];
        ++b;
      }
      const float centre = weighted / sum;
      peaks_.push_back({centre, n * (block_.transposeFactor * (centre + 0.5f) / n) - 0.5f});
    }
    ++b;  // the bin after a run is skipped too
  }
}

void SpectralStage::buildMap() {
  const std::size_t bands = bands_;
  if (!block_.mapped) {
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      const ComplexValue* in = input_.data() + ch * bands;
      float* energy = energy_.data() + ch * bands;
      for (std::size_t b = 0; b < bands; ++b) energy[b] = power(in[b]);
    }
    for (std::size_t b = 0; b < bands; ++b) map_[b] = {static_cast<float>(b), 1.0f};
    identityMap_ = true;
    return;
  }
  if (peaks_.empty()) {
    for (std::size_t b = 0; b < bands; ++b) map_[b] = {static_cast<float>(b), 1.0f};
    identityMap_ = true;
    return;
  }
  identityMap_ = false;
  const auto limit = static_cast<std::ptrdiff_t>(bands);
  auto ceilBin = [](float x) { return static_cast<std::ptrdiff_t>(std::ceil(x)); };
  // Below the first peak: a constant offset.
  {
    const SpectralPeak first = peaks_.front();
    const std::ptrdiff_t end = std::min(ceilBin(first.targetBin), limit);
    for (std::ptrdiff_t b = 0; b < end; ++b) {
      map_[b] = {static_cast<float>(b) + first.sourceBin - first.targetBin, 1.0f};
    }
  }
  // Between peaks: the offset stays at each peak's own across the bins next
  // to it, and follows a smoothstep from one to the next in between. Bins
  // beside a peak carry its partial too (the window's main lobe), and the
  // lock step takes a bin's phase from its neighbours: were their offsets
  // already moving toward the next peak's, a transposed partial would
  // drift off by a fraction of the two peaks' offset difference.
  for (std::size_t j = 1; j < peaks_.size(); ++j) {
    const SpectralPeak lo = peaks_[j - 1], hi = peaks_[j];
    const float gap = hi.targetBin - lo.targetBin;
    const float w = std::min(kPeakFlat, 0.25f * gap);
    const float a = 1.0f / (gap - 2 * w);
    const float e0 = lo.sourceBin - lo.targetBin;
    const float d = (hi.sourceBin - hi.targetBin) - e0;
    const std::ptrdiff_t end = std::min(ceilBin(hi.targetBin), limit);
    for (std::ptrdiff_t b = std::max<std::ptrdiff_t>(ceilBin(lo.targetBin), 0); b < end; ++b) {
      const float t = std::clamp((static_cast<float>(b) - lo.targetBin - w) * a, 0.0f, 1.0f);
      map_[b] = {static_cast<float>(b) + e0 + d * t * t * (3.0f - 2.0f * t), 1.0f + 6.0f * d * a * t * (1.0f - t)};
    }
  }
  // From the last peak up: its offset, overwriting the last segment's top bin.
  const SpectralPeak last = peaks_.back();
  const std::ptrdiff_t start = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(last.targetBin), 0);
  for (std::ptrdiff_t b = start; b < limit; ++b) {
    map_[b] = {static_cast<float>(b) + last.sourceBin - last.targetBin, 1.0f};
  }
  mapAdvances();
}

// sourceAdvance_[b] = e^(+2πi·(x + ½)·H/N) at x = map_[b].sourceBin, the
// advance predict() gives the previous input read there; the same for every
// channel. For x = i + f it is the midpoint rotor of [i, i + 1] turned by
// y = (f - ½)·2πH/N, whose cosine and sine come from their series (|y| ≤ π/4
// since N ≥ 4H, where the terms kept give float accuracy). Positions outside
// [-1, bands - 1] read zeros, so they are clamped into it. The series runs
// four lanes wide in a pass of its own; the rotor look-up follows.
void SpectralStage::mapAdvances() {
  const std::size_t bands = bands_;
  const float top = static_cast<float>(bands) - 0.5f, theta = binAdvance_;
  float* cosines = advanceCos_.data();
  float* sines = advanceSin_.data();
  std::int32_t* rotor = advanceIndex_.data();
  for (std::size_t b = 0; b < bands; ++b) {
    const float x = std::min(std::max(map_[b].sourceBin, -1.0f), top);
    const float whole = std::floor(x);
    const float y = (x - whole - 0.5f) * theta, y2 = y * y;
    cosines[b] = 1.0f + y2 * (-1.0f / 2 + y2 * (1.0f / 24 + y2 * (-1.0f / 720 + y2 * (1.0f / 40320))));
    sines[b] = y * (1.0f + y2 * (-1.0f / 6 + y2 * (1.0f / 120 + y2 * (-1.0f / 5040 + y2 * (1.0f / 362880)))));
    rotor[b] = static_cast<std::int32_t>(whole) + 1;
  }
  for (std::size_t b = 0; b < bands; ++b) {
    sourceAdvance_[b] = times(midpointRotor_[static_cast<std::size_t>(rotor[b])], ComplexValue{cosines[b], sines[b]});
  }
}


// Each output bin takes the phase advance the input shows at its mapped
// frequency between the two analyses. The previous input is interpolated at
// the mapped position first and then advanced by exactly that position's
// phase: advancing the bins first and interpolating between them (their
// advances differ by 2πH/N, about 78°) would bend the phase and detune a
// transposed partial by up to a fifth of a bin.
void SpectralStage::predict(std::size_t channel) {
  const std::size_t bands = bands_, base = channel * bands;
  const ComplexValue* in = input_.data() + base;
  const ComplexValue* prev = previous_.data() + base;
  const float* energy = energy_.data() + base;
  ComplexValue* out = output_.data() + base;
  float* forecastEnergy = forecastEnergy_.data() + base;
  ComplexValue* forecastInput = forecastInput_.data() + base;
  const bool advanced = block_.newSpectrum;  // output was advanced, previous is to be
  if (identityMap_) {
    // Every output bin reads its own input bin (x = b, slope 1), where the
    // interpolation gives the bin's values exactly.
    for (std::size_t b = 0; b < bands; ++b) {
      const float e = energy[b];
      const float oldEnergy = forecastEnergy[b];
      forecastEnergy[b] = e;
      forecastInput[b] = in[b];
      const ComplexValue p = advanced ? times(prev[b], advanceRotor_[b]) : prev[b];
      const ComplexValue o = times(out[b], timesConjugate(in[b], p));
      out[b] = scaled(o, 1.0f / (std::max(e, oldEnergy) + kPowerFloor));
    }
    return;
  }
  for (std::size_t b = 0; b < bands; ++b) {
    const MapEntry entry = map_[b];
    const float oldEnergy = forecastEnergy[b];
    // Energy, input and previous are interpolated at the same position.
    float f;
    const std::ptrdiff_t i = splitPosition(entry.sourceBin, f);
    float e0, e1;
    ComplexValue x0, x1, p0, p1;
    if (static_cast<std::size_t>(i) < bands - 1) {
      e0 = energy[i], e1 = energy[i + 1];
      x0 = in[i], x1 = in[i + 1];
      p0 = prev[i], p1 = prev[i + 1];
    } else {
      e0 = valueAt(energy, bands, i), e1 = valueAt(energy, bands, i + 1);
      x0 = valueAt(in, bands, i), x1 = valueAt(in, bands, i + 1);
      p0 = valueAt(prev, bands, i), p1 = valueAt(prev, bands, i + 1);
    }
    const float e = (e0 + (e1 - e0) * f) * std::max(entry.frequencySlope, 0.0f);
    forecastEnergy[b] = e;
    const ComplexValue x{x0.re + (x1.re - x0.re) * f, x0.im + (x1.im - x0.im) * f};
    ComplexValue p{p0.re + (p1.re - p0.re) * f, p0.im + (p1.im - p0.im) * f};
    if (advanced) p = times(p, sourceAdvance_[b]);
    forecastInput[b] = x;
    const ComplexValue o = times(out[b], timesConjugate(x, p));
    out[b] = scaled(o, 1.0f / (std::max(e, oldEnergy) + kPowerFloor));
  }
}

// Above a time factor of 2 the lock step reads the input's phase differences
// at a random spacing around 2 bins, which keeps long stretches from
// sounding phasey. The spread grows with the factor up to ±½ bin (reached at
// 2.5, speed 0.4) and stops there: wider spreads decorrelate consecutive
// frames of a held tone so far that their overlap beats, and its level
// flutters (by 16% at speed 0.25 and 25% at 0.2 with a spread of ±(J - 2)).
float SpectralStage::spacing(float j) {
  if (j <= 2.0f) return j;
  const float u = static_cast<float>(random_() >> 8) * 0x1p-24f;
  return 2.0f + (u - 0.5f) * std::min(2.0f * j - 4.0f, 1.0f);
}

// Sets each bin's phase from its two neighbours (already locked below, still
// predicted above) through the input's phase differences, on the loudest
// channel, then carries the input's inter-channel differences over. Only the
// adjacent bins take part: a bin several bins away may belong to another
// partial, and pulling its phase across would detune and cancel partials that
// lie a few bins apart (two notes of a chord, a bass note's harmonics).
void SpectralStage::lock(std::size_t eighth) {
  const std::size_t bands = bands_;
  const std::size_t lo = bands * eighth / 8, hi = bands * (eighth + 1) / 8;
  const float j = std::max(block_.timeFactor, 0.5f);
  if (j <= 2.0f) return lockWithFixedSpacing(lo, hi, j);
  for (std::size_t b = lo; b < hi; ++b) {
    const std::size_t m = loudestChannel(b);
    const std::size_t base = m * bands;
    const ComplexValue* in = input_.data() + base;
    const ComplexValue* forecast = forecastInput_.data() + base;
    const ComplexValue* out = output_.data() + base;
    const ComplexValue pb = forecast[b];
    const float xb = map_[b].sourceBin;

    ComplexValue acc{0.0f, 0.0f};
    auto add = [&acc](ComplexValue a) {
      acc.re += a.re;
      acc.im += a.im;
    };
    // One spacing per side, lower side first: the draws follow the bins.
    if (b > 0) {
      const float g = spacing(j);
      add(times(out[b - 1], timesConjugate(pb, interpolate(in, bands, xb - g))));
    }
    if (b + 1 < bands) {
      const float g = spacing(j);
      const float x1 = map_[b + 1].sourceBin;
      add(times(out[b + 1], conjugate(timesConjugate(forecast[b + 1], interpolate(in, bands, x1 - g)))));
    }
    finishBin(b, m, acc);
  }
}

// Without random spacings the neighbour product p_k·conj X(x_k - G) depends
// on the channel and bin only, so it is worked out for the whole range
// first, off the bin-to-bin dependency chain.
void SpectralStage::lockWithFixedSpacing(std::size_t lo, std::size_t hi, float g) {
  const std::size_t bands = bands_;
  const std::size_t nearEnd = std::min(hi + 1, bands);
  // Bin b reads channel m(b)'s terms at b and b + 1; only those are worked
  // out. Past 32 channels every term is.
  for (std::size_t b = lo; b < hi; ++b) mainChannel_[b] = static_cast<std::uint32_t>(loudestChannel(b));
  const bool everyChannel = channels_ > 32;
  std::fill(nearNeeded_.begin() + lo, nearNeeded_.begin() + nearEnd, everyChannel ? ~0u : 0u);
  if (!everyChannel) {
    for (std::size_t b = lo; b < hi; ++b) {
      const std::uint32_t bit = std::uint32_t{1} << mainChannel_[b];
      nearNeeded_[b] |= bit;
      if (b + 1 < nearEnd) nearNeeded_[b + 1] |= bit;
    }
  }
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    const std::size_t base = ch * bands;
    const ComplexValue* in = input_.data() + base;
    const ComplexValue* forecast = forecastInput_.data() + base;
    const std::uint32_t bit = ch < 32 ? std::uint32_t{1} << ch : ~0u;  // past 32 every mask is full
    neighbourTerms(in, bands, forecast, map_.data(), lo, nearEnd, g, nearTerm_.data() + base, nearNeeded_.data(), bit);
  }

  // The chain from bin to bin runs through the lower neighbour's product
  // out[m][b-1]·near[m][b]. When the next bin has the same main channel it is
  // formed as (acc·near)·scale, so that the product does not wait for the
  // scale's division and square root.
  ComplexValue lower{0.0f, 0.0f};
  if (lo > 0) {
    const std::size_t base = mainChannel_[lo] * bands;
    lower = times(output_[base + lo - 1], nearTerm_[base + lo]);
  }
  for (std::size_t b = lo; b < hi; ++b) {
    const std::size_t m = mainChannel_[b];
    const std::size_t base = m * bands;
    const ComplexValue* out = output_.data() + base;
    const ComplexValue* nearTerm = nearTerm_.data() + base;
    const ComplexValue upper = b + 1 < bands ? times(out[b + 1], conjugate(nearTerm[b + 1])) : ComplexValue{0.0f, 0.0f};
    ComplexValue acc = b > 0 ? ComplexValue{lower.re + upper.re, lower.im + upper.im} : upper;

    const ComplexValue pb = forecastInput_[base + b];
    float accPower = power(acc);
    if (accPower <= kPowerFloor) {
      acc = pb;
      accPower = power(pb) + kPowerFloor;
    }
    const float scale = std::sqrt(forecastEnergy_[base + b] / accPower);
    const ComplexValue main = scaled(acc, scale);
    output_[base + b] = main;
    finishOtherChannels(b, m, main);

    if (b + 1 < hi) {
      const std::size_t next = mainChannel_[b + 1];
      if (next == m) {
        lower = scaled(times(acc, nearTerm[b + 1]), scale);
      } else {
        lower = times(output_[next * bands + b], nearTerm_[next * bands + b + 1]);
      }
    }
  }
}

// The first channel wins ties.
std::size_t SpectralStage::loudestChannel(std::size_t b) const {
  std::size_t m = 0;
  float loudest = forecastEnergy_[b];
  for (std::size_t ch = 1; ch < channels_; ++ch) {
    if (forecastEnergy_[ch * bands_ + b] > loudest) {
      loudest = forecastEnergy_[ch * bands_ + b];
      m = ch;
    }
  }
  return m;
}

// Gives the main channel's bin the neighbours' phase at the forecast power,
// and every other channel the main channel's phase plus the input's
// inter-channel difference.
inline void SpectralStage::finishBin(std::size_t b, std::size_t m, ComplexValue acc) {
  const std::size_t bands = bands_;
  const ComplexValue pb = forecastInput_[m * bands + b];
  float accPower = power(acc);
  if (accPower <= kPowerFloor) {
    acc = pb;
    accPower = power(pb) + kPowerFloor;
  }
  const ComplexValue main = scaled(acc, std::sqrt(forecastEnergy_[m * bands + b] / accPower));
  output_[m * bands + b] = main;
  finishOtherChannels(b, m, main);
}

// Every channel but the main one gets the main channel's phase plus the
// input's inter-channel difference, at its forecast power.
inline void SpectralStage::finishOtherChannels(std::size_t b, std::size_t m, ComplexValue main) {
  const std::size_t bands = bands_;
  const ComplexValue pb = forecastInput_[m * bands + b];
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    if (ch == m) continue;
    const std::size_t at = ch * bands + b;
    ComplexValue o = times(main, timesConjugate(forecastInput_[at], pb));
    float oPower = power(o);
    if (oPower <= kPowerFloor) {
      o = forecastInput_[at];
      oPower = power(o) + kPowerFloor;
    }
    output_[at] = scaled(o, std::sqrt(forecastEnergy_[at] / oPower));
  }
}

void SpectralStage::keep() { previous_ = input_; }

}  // namespace tavorin::stretch
