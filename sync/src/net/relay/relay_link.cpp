#include "net/relay/relay_link.h"

#include "net/lookup/address_record.h"
#include "net/relay/relay_url.h"

#include <asio/post.hpp>

namespace tavorin::net {
std::shared_ptr<RelayLink> RelayLink::start(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                            std::vector<std::string> urls, std::string ca_file, Handlers handlers) {
  std::shared_ptr<RelayLink> link(new RelayLink(strand, secret, std::move(handlers)));
  std::weak_ptr<RelayLink> weak = link;
  RelayClientHandlers client_handlers;
  // From the home relay and from visits alike. The home relay's client runs
  // on the endpoint's strand: its datagrams go to the endpoint at once, and
  // the endpoint acts on a read's worth together (after_datagrams). A
  // visit's come from its own strand and wait in the inbox.
  auto on_datagram = [weak, strand](const relay::PeerKey& from, std::span<const uint8_t> datagram) {
    auto self = weak.lock();
    if (!self) return;
    if (strand.running_in_this_thread()) return self->deliver_now(from, datagram);
    bool post;
    {
      std::lock_guard lock(self->inbox_mutex_);
      // Beyond the bound the endpoint is behind: drop, as a full socket would.
      if (self->inbox_bytes_ + datagram.size() > kMaxInboxBytes) return;
      self->inbox_bytes_ += datagram.size();
      self->inbox_.arrivals.push_back({from, self->inbox_.bytes.size(), datagram.size()});
      self->inbox_.bytes.insert(self->inbox_.bytes.end(), datagram.begin(), datagram.end());
      post = !self->delivery_posted_;
      self->delivery_posted_ = true;
    }
    if (post) asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->deliver();
    });
  };
  client_handlers.on_datagram = on_datagram;
  client_handlers.after_datagrams = [weak] {
    if (auto self = weak.lock()) self->end_of_read();
  };
  client_handlers.on_home = [weak, strand](const std::optional<std::string>& home) {
    asio::post(strand, [weak, home] {
      if (auto self = weak.lock()) self->home_changed(home);
    });
  };
  client_handlers.on_observed = [weak, strand](const IpAddr& seen) {
    asio::post(strand, [weak, seen] {
      if (auto self = weak.lock()) self->observed_by_relay(seen);
    });
  };
  client_handlers.on_probe_at = [weak, strand](const IpAddr& at) {
    asio::post(strand, [weak, at] {
      if (auto self = weak.lock()) self->probe_at(at);
    });
  };
  RelayClient::Options visit_options;
  visit_options.ca_file = ca_file;
  link->visits_ = RelayVisits::make(strand, secret, std::move(visit_options), on_datagram);
  // On the endpoint's strand itself (the overload taking the strand and
  // Options): given as an executor, the client would make a strand of its
  // own on top of it, and the endpoint's flushes from its timer or its
  // streams would not count as on the client's strand, so their datagrams
  // would leave through a post to the writer instead of the flush's one
  // write.
  RelayClient::Options home_options;
  home_options.ca_file = std::move(ca_file);
  link->client_ = RelayClient::start(strand, secret, std::move(urls), std::move(client_handlers),
                                     std::move(home_options));
  return link;
}

RelayLink::RelayLink(asio::strand<asio::any_io_executor> strand, const SecretKey& secret, Handlers handlers)
    : strand_(std::move(strand)), handlers_(std::move(handlers)), secret_(secret), recheck_(strand_) {}

void RelayLink::home_changed(const std::optional<std::string>& home) {
  // Each connection to a relay is told its own address afresh.
  seen_by_relay_.reset();
  relay_probe_.reset();
  mapping_.reset();
  home_canonical_.clear();
  if (home) {
    auto canonical = canonical_relay_url(*home);
    home_canonical_ = canonical ? *canonical : *home;
    publish_record(*home);
    recheck_addresses();
  } else {
    recheck_.cancel();
  }
  if (handlers_.on_home) handlers_.on_home(home);
}

void RelayLink::publish_record(const std::string& home) {
  published_direct_ = handlers_.direct_addresses ? handlers_.direct_addresses() : std::vector<IpAddr>{};
  published_observed_ = observed_addresses();
  published_at_ = std::chrono::steady_clock::now();
  if (auto record = AddressRecord::sign(secret_, home, published_direct_, record_time_now(), published_observed_))
    client_->publish(record->to_text());
}

std::vector<IpAddr> RelayLink::observed_addresses() const {
  std::vector<IpAddr> out;
  if (mapping_) out.push_back(*mapping_);
  if (seen_by_relay_ && handlers_.quic_port != 0) {
    const IpAddr guess(*seen_by_relay_, handlers_.quic_port);
    if (guess != mapping_) out.push_back(guess);
  }
  return out;
}

void RelayLink::probe_at(const IpAddr& relay_probe) {
  relay_probe_ = relay_probe;
  if (handlers_.send_mapping_probe) handlers_.send_mapping_probe(relay_probe);
}

void RelayLink::observed_mapping(const IpAddr& seen) {
  mapping_ = seen;
  auto home = client_->home();
  if (home && observed_addresses() != published_observed_) publish_record(*home);
}

void RelayLink::observed_by_relay(const IpAddr& seen) {
  seen_by_relay_ = seen.address();
  auto home = client_->home();
  if (home && observed_addresses() != published_observed_) publish_record(*home);
}

// While online: a changed set of direct addresses is a new record, and so is
// a record about to go stale.
void RelayLink::recheck_addresses() {
  recheck_.expires_after(kRecheckEvery);
  recheck_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto home = self->client_->home();
    if (!home) return;
    auto now = self->handlers_.direct_addresses ? self->handlers_.direct_addresses() : std::vector<IpAddr>{};
    const bool aging = std::chrono::steady_clock::now() - self->published_at_ >= kRepublishAfter;
    // A mapping expires in the router when unused: probing again keeps it
    // and notices a new one.
    if (self->relay_probe_ && self->handlers_.send_mapping_probe)
      self->handlers_.send_mapping_probe(*self->relay_probe_);
    const bool moved = now != self->published_direct_ || self->observed_addresses() != self->published_observed_;
    if (moved || aging) self->publish_record(*home);
    self->recheck_addresses();
  });
}

std::chrono::steady_clock::time_point RelayLink::read_time() {
  if (!read_time_) read_time_ = std::chrono::steady_clock::now();
  return *read_time_;
}

// The datagrams of one read mostly come from one sender: its stand-in is
// looked up (and marked used) once per read, not once per datagram.
void RelayLink::deliver_now(const relay::PeerKey& from, std::span<const uint8_t> datagram) {
  const auto now = read_time();
  if (!last_from_ || *last_from_ != from || last_from_generation_ != stand_ins_.generation()) {
    auto address = address_of_key(from, now);
    if (!address) return;
    last_from_ = from;
    last_from_address_ = *address;
    last_from_generation_ = stand_ins_.generation();
  }
  if (handlers_.on_datagram)
    handlers_.on_datagram(datagram.data(), datagram.size(), last_from_address_, timestamp_of(now));
}

void RelayLink::end_of_read() {
  read_time_.reset();
  last_from_.reset();
  if (handlers_.after_datagrams) handlers_.after_datagrams();
}

// On the endpoint's strand: everything that arrived from visits since the
// last run.
void RelayLink::deliver() {
  {
    std::lock_guard lock(inbox_mutex_);
    delivering_.swap(inbox_);
    inbox_bytes_ = 0;
    delivery_posted_ = false;
  }
  for (const auto& arrival : delivering_.arrivals)
    deliver_now(arrival.from, std::span(delivering_.bytes.data() + arrival.at, arrival.size));
  delivering_.clear();
  // A burst's buffer is not kept for a quiet link.
  if (delivering_.bytes.capacity() > kKeptInboxBytes) delivering_ = {};
  end_of_read();
}

void RelayLink::close(std::function<void()> stopped) {
  // Both counted on the link's strand: the home client runs on it, and the
  // visits' end is brought back to it.
  auto left = std::make_shared<size_t>(2);
  auto self = shared_from_this();
  auto one_ended = [left, stopped = std::move(stopped)] {
    if (--*left == 0 && stopped) stopped();
  };
  if (client_) client_->close(one_ended);
  else asio::post(strand_, one_ended);
  asio::post(strand_, [self, one_ended] {
    self->recheck_.cancel();
    self->visits_->close([self, one_ended] { asio::post(self->strand_, one_ended); });
  });
}

std::optional<std::string> RelayLink::visit_for(const PeerAddress& address) const {
  auto url = address.relay_url();
  if (!url) return std::nullopt;
  auto canonical = canonical_relay_url(*url);
  if (!canonical || *canonical == home_canonical_) return std::nullopt;
  return std::move(*canonical);
}

void RelayLink::open_visit(const std::string& url, RelayVisits::Ready ready) { visits_->open(url, std::move(ready)); }

std::optional<port::SockAddr> RelayLink::address_of(const EndpointId& id) {
  return stand_ins_.address_of(id, StandIns::Clock::now());
}

std::optional<port::SockAddr> RelayLink::address_of_key(const relay::PeerKey& key) {
  return address_of_key(key, StandIns::Clock::now());
}

std::optional<port::SockAddr> RelayLink::address_of_key(const relay::PeerKey& key, StandIns::Clock::time_point now) {
  if (auto known = stand_ins_.find(key, now)) return known;
  // A sender seen for the first time: its id must be a key.
  auto id = EndpointId::from_bytes(key);
  if (!id) return std::nullopt;
  return stand_ins_.address_of(*id, now);
}

void RelayLink::send(const port::SockAddr& to, const uint8_t* data, size_t size, size_t segment) {
  auto route = stand_ins_.route_at(to, StandIns::Clock::now());
  if (!route || segment == 0) return;
  // A visit, unless we have since made that relay our home.
  const std::string* via = route->via && *route->via != home_canonical_ ? route->via : nullptr;
  if (!via) return client_->send_run(route->id, std::span(data, size), segment);
  for (size_t at = 0; at < size; at += segment)
    visits_->send(*via, route->id, std::span(data + at, std::min(segment, size - at)));
}

std::optional<std::string> RelayLink::home() const { return client_->home(); }

}  // namespace tavorin::net
