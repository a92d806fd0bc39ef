// Per-block phase processing: turns the newest input spectra into the next
// output frame's spectra (phase advance, frequency map, prediction, locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tavorin::stretch {

struct ComplexValue {
  float re;
  float im;
};

// What the processor decides at each block start.
struct BlockInputs {
  bool newSpectrum = false;     // the input advanced or a seek happened
  bool mapped = false;          // transposeFactor ≠ 1
  float timeFactor = 1.0f;      // output interval over input advance
  float transposeFactor = 1.0f; // frequency ratio
};

// A block is: loadPrevious (only when re-analysing), loadInput (only with a
// new spectrum), runStep(0 … stepCount - 1) in order, storeOutput. Spectra
// are the Stft's: channels × bands interleaved complex values. configure()
// allocates; nothing else does (unless more than bands/2 peaks appear). No
// errors; one thread at a time. The random generator is seeded once, at
// construction, from std::random_device.
class SpectralStage {
 public:
  struct MapEntry {
    float sourceBin;       // fractional input bin feeding this output bin
    float frequencySlope;  // d sourceBin / d output bin
  };
  struct SpectralPeak {
    float sourceBin;
    float targetBin;
  };

  SpectralStage();

  void configure(std::size_t channels, std::size_t bands, std::size_t fftSize, std::size_t interval);
  // Zeroes input, previous, output and energy of every bin; forecasts stay.
  void clear();

  void loadPrevious(const float* spectra);
  void loadInput(const float* spectra);
  void storeOutput(float* spectra) const;

  std::size_t stepCount(bool newSpectrum, bool mapped) const;
  void setBlock(const BlockInputs& inputs) { block_ = inputs; }
  void runStep(std::size_t step);

  // For inspection by tests.
  const std::vector<MapEntry>& frequencyMap() const { return map_; }
  const std::vector<SpectralPeak>& peaks() const { return peaks_; }
  const ComplexValue* output(std::size_t channel) const { return output_.data() + channel * bands_; }
  std::mt19937& random() { return random_; }

 private:
  void advance(std::size_t channel);
  void measure();
  void smooth();
  void findPeaks();
  void buildMap();
  void predict(std::size_t channel);
  void mapAdvances();
  void lock(std::size_t eighth);
  void lockWithFixedSpacing(std::size_t lo, std::size_t hi, float spacing);
  std::size_t loudestChannel(std::size_t bin) const;
  void finishBin(std::size_t bin, std::size_t mainChannel, ComplexValue neighbours);
  void finishOtherChannels(std::size_t bin, std::size_t mainChannel, ComplexValue main);
  void keep();
  float spacing(float j);

  std::size_t channels_ = 0;
  std::size_t bands_ = 0;
  std::size_t fftSize_ = 0;
  std::size_t interval_ = 0;
  BlockInputs block_;

  // Bin state, channel-major (channels × bands).
  std::vector<ComplexValue> input_, previous_, output_;
  std::vector<float> energy_;
  // Forecast, channel-major.
  std::vector<float> forecastEnergy_;
  std::vector<ComplexValue> forecastInput_;
  // Neighbour products of the lock step at a fixed spacing, channel-major.
  std::vector<ComplexValue> nearTerm_;
  std::vector<std::uint32_t> mainChannel_;  // loudest channel per bin
  std::vector<std::uint32_t> nearNeeded_;  // channel masks of the terms a lock step reads
  std::vector<MapEntry> map_;
  bool identityMap_ = false;  // map_ is (b, 1) for every bin
  std::vector<SpectralPeak> peaks_;
  std::vector<float> totalEnergy_, smoothedEnergy_;
  float smoothingState_ = 0.0f;
  // e^(+2πi·(b + ½)·H/N) per bin, built by the same float recurrence the
  // advance step is defined by, once instead of every block.
  std::vector<ComplexValue> advanceRotor_;
  std::vector<ComplexValue> midpointRotor_;  // e^(+2πi·k·H/N), k = 0 … bands
  float binAdvance_ = 0.0f;                  // 2πH/N
  std::vector<ComplexValue> sourceAdvance_;  // the advance at map_[b].sourceBin, per output bin
  std::vector<float> advanceCos_, advanceSin_;  // mapAdvances()' scratch
  std::vector<std::int32_t> advanceIndex_;
  std::mt19937 random_;
};

}  // namespace tavorin::stretch
