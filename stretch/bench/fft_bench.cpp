// Forward plus inverse real transform against FFTW's single-precision r2c and
// c2r plans (FFTW_MEASURE), same sizes, same run. Prints nanoseconds per
// transform pair and our time over FFTW's.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "half_bin_real_fft.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of `pair` over one round of repetitions.
template <class F>
double roundNanoseconds(F& pair, int reps) {
  auto start = Clock::now();
  for (int i = 0; i < reps; ++i) pair();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
}

// The two contenders run in alternating rounds so that load from other work
// on the machine hits both alike; each keeps its best round.
template <class A, class B>
std::pair<double, double> bestOfAlternatingRounds(A&& a, B&& b, std::size_t n) {
  const int reps = static_cast<int>(std::max<std::size_t>(8, 100000 / n));
  for (int i = 0; i < reps; ++i) a(), b();  // warm caches and clocks
  double bestA = 1e30, bestB = 1e30;
  for (int round = 0; round < 200; ++round) {
    bestA = std::min(bestA, roundNanoseconds(a, reps));
    bestB = std::min(bestB, roundNanoseconds(b, reps));
  }
  return {bestA, bestB};
}

}  // namespace

int main() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::printf("%8s %14s %14s %8s\n", "N", "ours ns/pair", "FFTW ns/pair", "ratio");
  double worst = 0;
  for (std::size_t n : {1024, 1536, 3072, 6144}) {
    std::vector<float> x(n), spectrum(n), back(n);
    for (float& v : x) v = uniform(random);

    tavorin::stretch::HalfBinRealFft ours;
    ours.configure(n);

    float* in = fftwf_alloc_real(n);
    float* out = fftwf_alloc_real(n);
    fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan r2c = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, bins, FFTW_MEASURE);
    fftwf_plan c2r = fftwf_plan_dft_c2r_1d(static_cast<int>(n), bins, out, FFTW_MEASURE);
    std::copy(x.begin(), x.end(), in);
    auto [oursNs, fftwNs] = bestOfAlternatingRounds(
        [&] {
          ours.forward(x.data(), spectrum.data());
          ours.inverse(spectrum.data(), back.data());
        },
        [&] {
          fftwf_execute(r2c);
          fftwf_execute(c2r);
        },
        n);
    fftwf_destroy_plan(r2c);
    fftwf_destroy_plan(c2r);
    fftwf_free(in);
    fftwf_free(out);
    fftwf_free(bins);

    double ratio = oursNs / fftwNs;
    worst = std::max(worst, ratio);
    std::printf("%8zu %14.0f %14.0f %8.2f\n", n, oursNs, fftwNs, ratio);
  }
  std::printf("worst ratio (ours / FFTW): %.2f (goal ≤ 1.5)\n", worst);
  return 0;
}
