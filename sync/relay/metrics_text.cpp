/*
 * Turns one snapshot of the relay's statistics into a metrics page, built up in a single string.
 * metrics_text walks the snapshot in a fixed order and has Exposition append each metric's header
 * lines and then its samples. Metrics split by a label write their header once and loop over the
 * counters. The finished string is moved out at the end.
 */
#include "relay/metrics_text.h"

#include <string_view>

namespace tavorin::relay {

namespace {

// Appends in call order and checks nothing: the caller must write a family's header before its
// samples and keep those samples together.
class Exposition {
 public:
  // A metric of one sample.
  void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    family(name, type, help);
    sample(name, {}, {}, value);
  }
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
  }
  // Label values here are our own reason words: nothing to escape.
  void sample(std::string_view name, std::string_view label, std::string_view value_of_label, uint64_t value) {
    // An empty label leaves out the braces. With label "result", value "found" and a count of 3,
    // the name is followed by {result="found"} 3.
    out_ += name;
    if (!label.empty()) out_ += "{" + std::string(label) + "=\"" + std::string(value_of_label) + "\"}";
    out_ += " " + std::to_string(value) + "\n";
  }
  // Moves the text out, so it must be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string metrics_text(const RelayStats& s) {
  Exposition e;
  e.single("tavorin_relay_clients_online", "gauge", "Clients logged in now.", s.clients);
  e.single("tavorin_relay_connections", "gauge", "TCP connections held, logged in or not.", s.connections);
  e.single("tavorin_relay_pending_logins", "gauge", "Connections still in their handshake or challenge.", s.pending);
  e.single("tavorin_relay_records", "gauge", "Signed address records held.", s.records);
  e.single("tavorin_relay_queued_bytes", "gauge", "Bytes waiting in clients' outgoing queues.", s.queued_bytes);
  e.single("tavorin_relay_forwarded_datagrams_total", "counter", "Datagrams handed to their recipient.",
           s.forwarded_datagrams);
  e.single("tavorin_relay_forwarded_bytes_total", "counter", "Datagram bytes handed to their recipient.",
           s.forwarded_bytes);

  e.family("tavorin_relay_dropped_datagrams_total", "counter", "Datagrams not forwarded, by reason.");
  // The index is cast to the enum, so the array's slots must follow the enum's values. Reasons
  // with a count of zero are written too, which keeps every series present from the first scrape.
  for (size_t i = 0; i < s.dropped_by.size(); ++i)
    e.sample("tavorin_relay_dropped_datagrams_total", "reason", reason_name(DropReason(i)), s.dropped_by[i]);

  e.family("tavorin_relay_refused_logins_total", "counter", "Connections closed before a login, by reason.");
  for (size_t i = 0; i < s.refused_by.size(); ++i)
    e.sample("tavorin_relay_refused_logins_total", "reason", reason_name(RefusalReason(i)), s.refused_by[i]);

  e.family("tavorin_relay_dns_lookups_total", "counter",
           "DNS questions for an id in the relay's zone, by whether a record was held.");
  e.sample("tavorin_relay_dns_lookups_total", "result", "found", s.dns_found);
  e.sample("tavorin_relay_dns_lookups_total", "result", "not_found", s.dns_not_found);
  // Without these statistics the whole group is left out, so a reader can tell "no updates
  // configured here" from a count of zero.
  if (s.dns_updates) {
    const DnsUpdateStats& u = *s.dns_updates;
    e.family("tavorin_relay_dns_updates_total", "counter",
             "DNS UPDATE messages sent to the zone's server, by how they ended.");
    for (size_t i = 0; i < u.sent_by.size(); ++i)
      e.sample("tavorin_relay_dns_updates_total", "result", result_name(UpdateResult(i)), u.sent_by[i]);
    e.single("tavorin_relay_dns_updates_pending", "gauge", "Names waiting for a DNS UPDATE.", u.pending);
    e.single("tavorin_relay_dns_updates_dropped_total", "counter",
             "Record changes not published: the update queue was full.", u.dropped);
  }
  return e.take();
}

}  // namespace tavorin::relay
