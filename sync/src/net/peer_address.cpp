/*
 * Turns a peer address into JSON text and back, and compares or filters its transport addresses.
 * Reading goes from text to a JSON tree with repeated keys refused, then each entry passes through
 * read_transport, and an "Ip" entry on through parse_ip_addr. Any bad entry fails the whole read.
 * Writing mirrors this through ip_addr_text.
 */
#include "net/peer_address.h"

#include "port/udp_socket.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

namespace tavorin::net {
namespace {

using nlohmann::ordered_json;
using nlohmann::json;

// Thrown out of the parser's callback. It is not a json::exception, so from_json catches it
// separately and can name the key.
struct DuplicateKey {
  std::string key;
};

// Parses JSON text, refusing any object that names a key twice.
json parse_strict(std::string_view text) {
  // One set of keys for each object still open, innermost last, so a name may recur in another
  // object: two "Ip" entries in "addrs" pass, while one object with "id" twice throws.
  std::vector<std::set<std::string>> open_objects;
  return json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default: break;
    }
    return true;
  });
}

Result<TransportAddr> read_transport(const json& value) {
  if (!value.is_object() || value.size() != 1)
    return Error("a transport address is an object with one key");
  auto first = value.begin();
  const std::string kind = first.key();
  const json& body = first.value();
  if (kind == "Relay") {
    if (!body.is_string()) return Error("\"Relay\" is not a string");
    return TransportAddr(RelayUrl{body.get<std::string>()});
  }
  if (kind == "Ip") {
    if (!body.is_string()) return Error("\"Ip\" is not a string");
    auto addr = parse_ip_addr(body.get_ref<const std::string&>());
    if (!addr) return Error("invalid socket address: " + body.get<std::string>());
    return TransportAddr(*addr);
  }
  if (kind == "Custom") {
    // `body` is const, and operator[] on a const object is undefined for an absent key, so both
    // keys are checked before either is read.
    if (!body.is_object() || !body.contains("id") || !body.contains("data"))
      return Error("\"Custom\" needs \"id\" and \"data\"");
    const auto& id = body["id"];
    const auto& data = body["data"];
    if (!id.is_number_unsigned()) return Error("\"Custom\" \"id\" is not an unsigned integer");
    if (!data.is_array()) return Error("\"Custom\" \"data\" is not an array");
    CustomAddr custom{id.get<uint64_t>(), {}};
    for (const auto& byte : data) {
      // The range is checked at full width, before the cast, which would turn 256 into 0. Negative
      // and fractional numbers are not unsigned and fail as well.
      if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255)
        return Error("\"Custom\" \"data\" holds a value that is not a byte");
      custom.data.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
    }
    return TransportAddr(std::move(custom));
  }
  return Error("unknown transport address kind \"" + kind + "\"");
}

}  // namespace

PeerAddress::PeerAddress(EndpointId id_, std::vector<TransportAddr> addrs_)
    : id(id_), addrs(std::move(addrs_)) {}

std::string ip_addr_text(const IpAddr& addr) {
  auto ip = addr.address();
  std::string port = ":" + std::to_string(addr.port());
  // The brackets keep the port's colon apart from those of the IPv6 address; parse_ip_addr insists
  // on them.
  return ip.is_v6() ? "[" + ip.to_string() + "]" + port : ip.to_string() + port;
}

namespace {

uint32_t zone_index(std::string_view zone) {
  uint32_t index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // Only a zone that is a number to its end counts as an index: "3" gives 3, while "3com" stops
  // after the 3 and is looked up as an interface name.
  if (ec == std::errc() && end == zone.data() + zone.size()) return index;
  return port::UdpSocket::interface_index(std::string(zone));
}

}  // namespace

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // The last colon is the port's: "[::1]:5" splits into "[::1]" and "5".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // "80x" leaves text unread and fails. 65536 fits in an unsigned, so the range check has to catch
  // it before the cast to 16 bits below.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 zone names an interface of the machine that wrote the address,
  // by number or by name; a name this machine does not know is no zone here.
  std::string_view zone;
  if (auto percent = host.find('%'); bracketed && percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  std::error_code error;
  auto ip = asio::ip::make_address(std::string(host), error);
  if (error || ip.is_v6() != bracketed) return std::nullopt;
  if (!zone.empty()) {
    // A zone is taken only from a bracketed host, and the check above has made that IPv6, so to_v6
    // cannot throw.
    auto v6 = ip.to_v6();
    v6.scope_id(zone_index(zone));
    ip = v6;
  }
  return IpAddr(ip, static_cast<uint16_t>(port));
}

std::string PeerAddress::to_json() const {
  // Keeps keys in the order they are set; plain json would sort "addrs" before "id".
  ordered_json out;
  out["id"] = id.to_string();
  // Set before the loop so that a peer without addresses still gets "addrs":[], a key from_json
  // requires.
  out["addrs"] = ordered_json::array();
  for (const auto& addr : addrs) {
    ordered_json entry;
    if (auto* relay = std::get_if<RelayUrl>(&addr)) entry["Relay"] = relay->url;
    else if (auto* ip = std::get_if<IpAddr>(&addr)) entry["Ip"] = ip_addr_text(*ip);
    else {
      const auto& custom = std::get<CustomAddr>(addr);
      entry["Custom"] = ordered_json{{"id", custom.id}, {"data", custom.data}};
    }
    out["addrs"].push_back(std::move(entry));
  }
  return out.dump();
}

Result<PeerAddress> PeerAddress::from_json(std::string_view text) {
  json doc;
  try {
    doc = parse_strict(text);
  } catch (const DuplicateKey& dup) {
    return Error("duplicate key \"" + dup.key + "\"");
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return Error("a peer address is a JSON object");
  if (!doc.contains("id")) return Error("missing key \"id\"");
  if (!doc.contains("addrs")) return Error("missing key \"addrs\"");
  if (!doc["id"].is_string()) return Error("\"id\" is not a string");
  auto id = EndpointId::parse(doc["id"].get_ref<const std::string&>());
  if (!id) return std::move(id).error();
  if (!doc["addrs"].is_array()) return Error("\"addrs\" is not an array");
  PeerAddress address(*id);
  for (const auto& entry : doc["addrs"]) {
    auto addr = read_transport(entry);
    if (!addr) return std::move(addr).error();
    // A repeated address keeps its first place: A, B, A becomes A, B. The constructor does no such
    // filtering.
    if (std::find(address.addrs.begin(), address.addrs.end(), *addr) == address.addrs.end())
      address.addrs.push_back(std::move(*addr));
  }
  return address;
}

std::vector<IpAddr> PeerAddress::ip_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& addr : addrs)
    if (auto* ip = std::get_if<IpAddr>(&addr)) out.push_back(*ip);
  return out;
}

std::optional<std::string> PeerAddress::relay_url() const {
  for (const auto& addr : addrs)
    if (auto* relay = std::get_if<RelayUrl>(&addr)) return relay->url;
  return std::nullopt;
}

bool PeerAddress::same_as(const PeerAddress& other) const {
  // Works on copies, so the lists keep their own order. Repeats count, so A, A differs from A: the
  // result is a set comparison only while each address is listed once.
  auto sorted = [](std::vector<TransportAddr> v) { std::sort(v.begin(), v.end()); return v; };
  return id == other.id && sorted(addrs) == sorted(other.addrs);
}

}  // namespace tavorin::net
