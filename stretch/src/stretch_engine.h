// One real-time time-stretching and pitch-shifting processor for one
// multichannel stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spectral_stage.h"
#include "stft.h"

namespace tavorin::stretch {

// The caller hands in chunks of planar input and asks for chunks of output of
// any length; their ratio is the playback speed of that chunk. Every interval
// H (30 ms) of output a block analyses the newest input, builds the next
// output spectrum and overlap-adds it; all of a block's work runs at the
// output sample where it starts.
//
// Contract: configure() once (it allocates every buffer); process(), seek(),
// reset() and setTranspose() allocate nothing. Arguments are trusted: C
// channel arrays of at least the given lengths, sampleRate ≥ 34. No errors
// are reported. Input samples may be anything: NaN enters the history as 0
// and magnitudes beyond 10⁶ are clamped, so output stays finite. One thread
// at a time per engine; engines share nothing.
class StretchEngine {
 public:
  void configure(int channels, int sampleRate);

  // Writes all outputSamples samples of every channel.
  void process(const float* const* inputs, std::size_t inputSamples, float* const* outputs,
               std::size_t outputSamples);
  // Pre-rolls the audio just before a new play position; playbackRate is the
  // input speed relative to the output for the first block after it.
  void seek(const float* const* inputs, std::size_t inputSamples, double playbackRate);
  // Clears the stream; sizes, window, transposition and forecasts stay.
  void reset();
  // Takes effect at the next block start; 0 turns the frequency map off.
  // Values beyond ±kMaxTranspose are clamped to it; NaN counts as 0.
  void setTranspose(float semitones);

  // The transposition the engine serves well, in semitones: three octaves
  // either way keep a tone within a few cents and every other component at
  // least 40 dB down; at four octaves up spurious tones come within 2-11 dB.
  static constexpr float kMaxTranspose = 36.0f;

  // What the host boundary accepts. Sample rates: from telephone speech to
  // the highest rate audio interfaces and files commonly use; below 34 Hz the
  // hop would be empty, and at 384 kHz one channel already holds about
  // 2.3 MB. Channels: every speaker layout and ambisonic order in use fits;
  // 64 channels at 384 kHz come to about 150 MB.
  static constexpr int kMinSampleRate = 8000;
  static constexpr int kMaxSampleRate = 384000;
  static constexpr int kMaxChannels = 64;

  // Input latency + output latency = blockLength().
  int inputLatency() const;
  int outputLatency() const;

  int channels() const { return channels_; }
  std::size_t blockLength() const { return block_; }
  std::size_t interval() const { return interval_; }
  float transposeFactor() const { return transposeFactor_; }
  // True while silent input is being passed straight through.
  bool passingThrough() const { return !hadSignal_; }
  // Output samples since the current block started (all bits set: none yet).
  std::uint64_t samplesSinceBlock() const { return samplesSinceBlock_; }
  float postSeekTimeFactor() const { return postSeekTimeFactor_; }

  // Host-boundary staging (see the JNI layer): planar copies of the host's
  // interleaved arrays, grown on demand and never shrunk.
  int jniChannels = 0;
  std::vector<std::vector<float>> inputBuffers, outputBuffers;
  std::vector<const float*> inputPointers;
  std::vector<float*> outputPointers;

 private:
  static constexpr std::uint64_t kAllBits = ~std::uint64_t{0};

  void writeInputUpTo(const float* const* inputs, std::size_t upTo);
  void startBlock(std::size_t index, std::size_t inputSamples, std::size_t outputSamples,
                  const float* const* inputs);
  void runStep(std::size_t step);
  void clearBlockState();

  int channels_ = 0;
  std::size_t block_ = 0;
  std::size_t interval_ = 0;
  Stft stft_;
  SpectralStage stage_;
  float transposeFactor_ = 1.0f;

  std::uint64_t samplesSinceBlock_ = kAllBits;
  std::uint64_t blockSteps_ = 0;
  std::uint64_t stepsDone_ = 0;
  bool newSpectrum_ = false;
  bool reanalyse_ = false;
  bool mapped_ = false;
  float timeFactor_ = 0.0f;
  std::uint64_t spectralSteps_ = 0;
  std::uint64_t silentSamples_ = 0;  // silent input samples since the last audible call
  std::uint64_t silentOutput_ = 0;   // output samples of those calls
  bool hadSignal_ = true;
  std::int64_t lastBlockInputOffset_ = -1;
  bool seekPending_ = false;
  float postSeekTimeFactor_ = 1.0f;

  std::size_t copied_ = 0;                // input samples of this call already in the history
  std::vector<float> scratch_;            // channels × (B + H), for seek's right-aligned copy
  std::vector<const float*> channelPtrs_; // per-channel pointers into caller input or scratch
};

}  // namespace tavorin::stretch
