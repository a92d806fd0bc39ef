// RelayVisits: this endpoint's visits to other relays, the home relays of
// devices it dials whose home is not its own (relay_client.h, Visit). Each
// visit is one visitor login at one relay, shared by every connection that
// goes through it; datagrams it brings are the relayed datagrams of the
// device that sent them, like those from the home relay.
//
// Bounded: at most kMaxVisits at once (a new one pushes out the one used
// least recently), and one nobody has sent through for kIdleAfter is closed.
// Connections keep their visit busy (their keep-alives go through it); one
// that sends again after its visit closed opens a new one, except for
// kRetryAfter after a login there failed.
//
// Confined to the endpoint's strand, where `ready` callbacks run; the
// datagram handler runs on the visits' own strands.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/endpoint_id.h"
#include "net/relay/relay_client.h"

namespace tavorin::net {

class RelayVisits : public std::enable_shared_from_this<RelayVisits> {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing once the visit is logged in, or why it could not be.
  using Ready = std::function<void(Result<void>)>;
  using OnDatagram = std::function<void(const relay::PeerKey& from, std::span<const uint8_t> datagram)>;

  static constexpr size_t kMaxVisits = 8;
  static constexpr std::chrono::seconds kIdleAfter{60};
  static constexpr std::chrono::seconds kRetryAfter{2};

  static std::shared_ptr<RelayVisits> make(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                           RelayClient::Options options, OnDatagram on_datagram);
  ~RelayVisits();

  // Opens the visit to `url` (canonical), or finds it open; `ready` is told
  // when it is logged in or has failed.
  void open(const std::string& url, Ready ready);
  // Sends through the visit to `url`, opening it if needed; while it logs in
  // the datagram waits in its queue.
  void send(const std::string& url, const EndpointId& to, std::span<const uint8_t> datagram);
  // Visits open or opening.
  size_t open_count() const;
  // Closes every visit; `stopped`, if given, runs once the clients of those
  // open now have ended (on one of their strands).
  void close(std::function<void()> stopped = {});

 private:
  struct Visit {
    std::shared_ptr<RelayClient> client;  // none once ended or failed
    uint64_t generation = 0;
    bool up = false;
    Clock::time_point last_used;
    std::optional<Clock::time_point> failed_at;
    std::vector<Ready> waiting;
  };

  RelayVisits(asio::strand<asio::any_io_executor> strand, const SecretKey& secret, RelayClient::Options options,
              OnDatagram on_datagram);
  Visit& start(const std::string& url, Clock::time_point now);
  void make_room();
  void on_up(const std::string& url, uint64_t generation);
  void on_ended(const std::string& url, uint64_t generation, std::optional<std::string> failure);
  void check_idle();
  void arm_idle_check();

  asio::strand<asio::any_io_executor> strand_;
  SecretKey secret_;
  RelayClient::Options options_;
  OnDatagram on_datagram_;
  asio::steady_timer idle_timer_;
  bool closed_ = false;
  bool idle_check_armed_ = false;
  uint64_t next_generation_ = 1;
  std::unordered_map<std::string, Visit> visits_;
};

}  // namespace tavorin::net
