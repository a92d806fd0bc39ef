// ResponseRateLimit: how many DNS answers over UDP one network may draw per
// second. A UDP query's source can be forged, so every answer might be aimed
// at someone who never asked; limiting answers per source network (an IPv4
// /24, an IPv6 /56) keeps the responder from being a flood's amplifier.
// Beyond the limit most answers are dropped, but every kSlipEvery-th goes out
// as a short truncated reply, so an honest resolver in a busy network retries
// over TCP, where a source cannot be forged, instead of timing out.
//
// Not thread-safe: the responder's strand only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <asio/ip/address.hpp>

#include "net/keyed_hash.h"

namespace tavorin::net {

class ResponseRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double per_second = 20;
    double burst = 40;
    size_t networks = 16384;  // networks tracked at once
  };
  enum class Verdict { Answer, Slip, Drop };
  static constexpr uint32_t kSlipEvery = 2;

  ResponseRateLimit() : ResponseRateLimit(Limits{}) {}
  explicit ResponseRateLimit(Limits limits) : limits_(limits) {}

  Verdict check(const asio::ip::address& from, Clock::time_point now);

 private:
  struct Network {
    std::array<uint8_t, 8> bytes{};
    bool operator==(const Network&) const = default;
  };
  struct NetworkHash {
    size_t operator()(const Network& n) const noexcept { return keyed_hash(n.bytes); }
  };
  struct Bucket {
    double tokens;
    Clock::time_point last;
    uint32_t limited = 0;
  };
  static Network network_of(const asio::ip::address& from);
  void make_room(Clock::time_point now);

  Limits limits_;
  std::unordered_map<Network, Bucket, NetworkHash> buckets_;
};

}  // namespace tavorin::net
