// SampleService: a service on the peer network for tests, the benchmark and
// `tavorin serve-echo`. Its endpoint accepts only "DUMBPIPEV0"; on every
// stream it first reads and checks the 5-byte greeting "hello" (a stream with
// another greeting is reset), then behaves as set:
//   Echo         writes back what it reads; finishes when the client does
//   Send         writes `send_bytes` bytes, finishes, and discards its input
//   ReplyAtEnd   reads to the end, then writes it all back and finishes
//   FinishFirst  writes "bye\n" and finishes at once, then reads to the end
// It counts what happens, so tests can wait for and check it.
//
// Runs on threads of its own (two unless told otherwise); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/endpoint_id.h"
#include "net/peer_address.h"

namespace tavorin::sample {

enum class Behaviour { Echo, Send, ReplyAtEnd, FinishFirst };

struct SampleServiceStats {
  int connections = 0;      // connections accepted
  int streams = 0;          // streams accepted
  int greetings = 0;        // streams that began with "hello"
  int bad_greetings = 0;    // streams that began otherwise, or ended first
  int ended_streams = 0;    // streams whose client side reached its end
  uint64_t bytes_received = 0;  // after the greetings
  std::string received;     // the same bytes, the first MiB of them
  std::vector<net::EndpointId> remote_ids;  // one per connection
};

class SampleService {
 public:
  // Binds a new endpoint; `secret` defaults to a random key. Throws
  // std::runtime_error when binding fails. `threads` run its handlers.
  explicit SampleService(std::optional<net::SecretKey> secret = std::nullopt, int threads = 2);
  ~SampleService();
  SampleService(const SampleService&) = delete;
  SampleService& operator=(const SampleService&) = delete;

  const net::EndpointId& id() const;
  // The endpoint's address on 127.0.0.1 only.
  net::PeerAddress loopback_address() const;
  // Every address of the endpoint.
  net::PeerAddress address() const;

  // For streams accepted from now on.
  void set_behaviour(Behaviour behaviour, uint64_t send_bytes = 0);

  SampleServiceStats stats() const;
  // Waits until `done(stats)` holds; false after `limit`.
  bool wait_until(const std::function<bool(const SampleServiceStats&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A random secret key.
net::SecretKey random_secret_key();

}  // namespace tavorin::sample
