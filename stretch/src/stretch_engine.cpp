#include "stretch_engine.h"

#include <algorithm>
#include <cmath>

namespace tavorin::stretch {
namespace {

constexpr float kSilence = 1e-15f;
constexpr float kResetWeight = 0.1f;

}  // namespace

void StretchEngine::configure(int channels, int sampleRate) {
  channels_ = channels;
  const double rate = static_cast<double>(static_cast<float>(sampleRate));
  block_ = static_cast<std::size_t>(rate * 0.12);
  interval_ = static_cast<std::size_t>(rate * 0.03);
  const auto c = static_cast<std::size_t>(channels);
  stft_.configure(c, block_, interval_);
  stft_.setInterval(interval_);
  stft_.reset(kResetWeight);
  stage_.configure(c, stft_.bands(), stft_.fftSize(), interval_);
  transposeFactor_ = 1.0f;
  clearBlockState();
  silentSamples_ = silentOutput_ = 0;
  hadSignal_ = true;
  lastBlockInputOffset_ = -1;
  seekPending_ = false;
  postSeekTimeFactor_ = 1.0f;
  scratch_.assign(c * (block_ + interval_), 0.0f);
  channelPtrs_.assign(c, nullptr);
}

void StretchEngine::clearBlockState() {
  samplesSinceBlock_ = kAllBits;
  blockSteps_ = stepsDone_ = 0;
  newSpectrum_ = reanalyse_ = mapped_ = false;
  timeFactor_ = 0.0f;
}

void StretchEngine::process(const float* const* inputs, std::size_t inputSamples, float* const* outputs,
                            std::size_t outputSamples) {
  const auto c = static_cast<std::size_t>(channels_);
  copied_ = 0;

  // Silence gate: after 2B samples of silent input and 2B samples of output
  // since it began, the input is passed through and all spectral work stops
  // until something audible arrives. Counting both makes it hold at every
  // speed: the last audible input leaves the analysis window after B + H
  // input samples, and the last frame it shaped has played out B + 2H
  // output samples later; at speed 4 the input count alone would trip
  // after B/2 output samples, with that frame half played.
  // Non-finite sums (NaN or infinite samples) count as audible.
  float energy = 0.0f;
  for (std::size_t ch = 0; ch < c; ++ch) {
    for (std::size_t i = 0; i < inputSamples; ++i) energy += inputs[ch][i] * inputs[ch][i];
  }
  if (!(energy < kSilence)) {
    hadSignal_ = true;
    silentSamples_ = silentOutput_ = 0;
  } else if (silentSamples_ >= 2 * block_ && silentOutput_ >= 2 * block_) {
    if (hadSignal_) {
      hadSignal_ = false;
      clearBlockState();
      stage_.clear();
    }
    for (std::size_t ch = 0; ch < c; ++ch) {
      for (std::size_t i = 0; i < outputSamples; ++i) {
        outputs[ch][i] = inputSamples >= 1 ? inputs[ch][i % inputSamples] : 0.0f;
      }
    }
    writeInputUpTo(inputs, inputSamples);
    return;
  } else {
    silentSamples_ += inputSamples;
    silentOutput_ += outputSamples;
  }

  std::size_t i = 0;
  while (i < outputSamples) {
    if (samplesSinceBlock_ >= interval_) {
      startBlock(i, inputSamples, outputSamples, inputs);
      while (stepsDone_ < blockSteps_) runStep(stepsDone_++);
    }
    // Emit up to the next block start.
    const std::size_t run = std::min<std::uint64_t>(outputSamples - i, interval_ - samplesSinceBlock_);
    stft_.emitOutput(outputs, i, run);
    i += run;
    samplesSinceBlock_ += run;
  }
  writeInputUpTo(inputs, inputSamples);
  lastBlockInputOffset_ -= static_cast<std::int64_t>(inputSamples);
}

void StretchEngine::startBlock(std::size_t index, std::size_t inputSamples, std::size_t outputSamples,
                               const float* const* inputs) {
  const auto c = static_cast<std::uint64_t>(channels_);
  stepsDone_ = blockSteps_ = samplesSinceBlock_ = 0;
  // Where this output sample sits in the call's input, at the call's speed.
  const float position =
      static_cast<float>(index) * static_cast<float>(inputSamples) / static_cast<float>(outputSamples);
  const auto offset = static_cast<std::int64_t>(std::round(position));
  const std::int64_t advance = offset - lastBlockInputOffset_;
  lastBlockInputOffset_ = offset;
  writeInputUpTo(inputs, static_cast<std::size_t>(offset));

  const auto h = static_cast<std::int64_t>(interval_);
  newSpectrum_ = seekPending_ || advance >= 1;
  mapped_ = transposeFactor_ != 1.0f;
  if (newSpectrum_) {
    // Unless the input moved by about one interval, also analyse exactly one
    // interval back, so the measured phase advance spans H input samples.
    reanalyse_ = seekPending_ || std::abs(advance - h) >= 2;
    if (reanalyse_) blockSteps_ += c + 1;
    blockSteps_ += c + 1;
  }
  timeFactor_ = seekPending_ ? postSeekTimeFactor_
                             : static_cast<float>(interval_) / static_cast<float>(std::max<std::int64_t>(1, advance));
  seekPending_ = false;
  stage_.setBlock({newSpectrum_, mapped_, timeFactor_, transposeFactor_});
  spectralSteps_ = stage_.stepCount(newSpectrum_, mapped_);
  blockSteps_ += spectralSteps_ + 1 + c;
}

void StretchEngine::runStep(std::size_t step) {
  const auto c = static_cast<std::size_t>(channels_);
  if (newSpectrum_ && reanalyse_) {
    if (step < c) return stft_.analyseFrame(step, interval_);
    if (step == c) return stage_.loadPrevious(stft_.spectra());
    step -= c + 1;
  }
  if (newSpectrum_) {
    if (step < c) return stft_.analyseFrame(step, 0);
    if (step == c) return stage_.loadInput(stft_.spectra());
    step -= c + 1;
  }
  if (step < spectralSteps_) return stage_.runStep(step);
  step -= spectralSteps_;
  if (step == 0) return stage_.storeOutput(stft_.spectra());
  step -= 1;
  if (step < c) stft_.synthesiseFrame(step);
}

// Only the last B + H samples before `upTo` can still be analysed, so older
// ones are skipped.
void StretchEngine::writeInputUpTo(const float* const* inputs, std::size_t upTo) {
  const std::size_t n = std::min(upTo - copied_, block_ + interval_);
  for (std::size_t ch = 0; ch < channelPtrs_.size(); ++ch) channelPtrs_[ch] = inputs[ch] + (upTo - n);
  stft_.pushInput(channelPtrs_.data(), n);
  copied_ = upTo;
}

void StretchEngine::seek(const float* const* inputs, std::size_t inputSamples, double playbackRate) {
  const std::size_t span = block_ + interval_;
  const std::size_t n = std::min(inputSamples, span);
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  float energy = 0.0f;
  for (std::size_t ch = 0; ch < channelPtrs_.size(); ++ch) {
    float* staged = scratch_.data() + ch * span;
    const float* last = inputs[ch] + (inputSamples - n);
    for (std::size_t i = 0; i < n; ++i) {
      staged[span - n + i] = last[i];
      energy += last[i] * last[i];
    }
    channelPtrs_[ch] = staged;
  }
  stft_.pushInput(channelPtrs_.data(), span);
  if (!(energy < kSilence)) {
    silentSamples_ = silentOutput_ = 0;
    hadSignal_ = true;
  }
  seekPending_ = true;
  postSeekTimeFactor_ = static_cast<double>(interval_) * playbackRate > 1.0 ? static_cast<float>(1.0 / playbackRate)
                                                                             : static_cast<float>(interval_);
}

void StretchEngine::reset() {
  stft_.reset(kResetWeight);
  lastBlockInputOffset_ = -1;
  seekPending_ = false;
  stage_.clear();
  clearBlockState();
  silentSamples_ = silentOutput_ = 0;
}

void StretchEngine::setTranspose(float semitones) {
  if (std::isnan(semitones)) semitones = 0.0f;
  semitones = std::clamp(semitones, -kMaxTranspose, kMaxTranspose);
  transposeFactor_ = static_cast<float>(std::pow(2.0, static_cast<double>(semitones * 0.083333336f)));
}

int StretchEngine::inputLatency() const { return static_cast<int>(block_ - stft_.windowOffset()); }

int StretchEngine::outputLatency() const { return static_cast<int>(stft_.windowOffset()); }

}  // namespace tavorin::stretch
