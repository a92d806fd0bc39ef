// DnsPublisher: keeps the relay's clients' address records in a zone of an
// authoritative DNS server through DNS UPDATE signed with TSIG, so several
// relays share one zone that ordinary secondaries serve.
//
// Each change is queued per owner name and a newer change for a name replaces
// the one still waiting (the queue holds at most `max_pending` names; beyond
// that the change is dropped and counted). One update is in flight at a time,
// over TCP: records of a dozen addresses exceed what UDP carries without
// EDNS, and TCP needs no fallback path, no fragment handling and gives the
// server no reason to truncate. A burst of changes shares one connection,
// closed when the queue runs empty. A response counts only when its TSIG
// verifies against the request; a failure (no answer in `timeout`, no
// connection, a bad signature, an RCODE other than NOERROR) is counted, logged
// as one line and retried after a back-off that doubles from `first_retry` to
// `max_retry`, the name going to the back of the queue.
//
// Removing deletes only the texts this publisher put (or may have put, when
// an update's outcome stayed unknown) for the name, so a device that moved to
// another relay keeps the record that relay published. A published record is
// removed when it expires (kRecordValidity after its time).
//
// Thread-safe: stored() and removed() may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "net/error.h"
#include "relay/record_listener.h"
#include "relay/relay_stats.h"
#include "relay/tsig_key.h"

namespace tavorin::relay {

struct DnsPublisherConfig {
  asio::ip::tcp::endpoint server;
  std::string zone;    // the zone's apex
  std::string origin;  // records go to "<dns_label(id)>.<origin>"; in the zone
  TsigKey key;
  size_t max_pending = 100000;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds max_retry{30000};
  // One key=value line per failure (log_line.h); never the secret.
  std::function<void(std::string_view)> log;
};

class DnsPublisherImpl;

class DnsPublisher : public RecordListener {
 public:
  static net::Result<std::shared_ptr<DnsPublisher>> start(asio::any_io_executor executor, DnsPublisherConfig config);
  ~DnsPublisher() override;

  void stored(const net::EndpointId& id, const std::string& text, uint64_t time_us) override;
  void removed(const net::EndpointId& id) override;
  DnsUpdateStats stats() const;
  // Ends the work; what is still queued is not sent. Idempotent.
  void stop();

 private:
  explicit DnsPublisher(std::shared_ptr<DnsPublisherImpl> impl);
  std::shared_ptr<DnsPublisherImpl> impl_;
};

}  // namespace tavorin::relay
