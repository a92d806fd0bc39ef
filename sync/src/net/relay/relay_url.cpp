/*
 * Splits a relay URL into scheme, host and port, and joins them again in one fixed spelling.
 * canonical_relay_url works on the result of parse_relay_url, so it fails on the same input; no
 * name is looked up.
 */
#include "net/relay/relay_url.h"

#include <cctype>

namespace tavorin::net {

Result<RelayUrlParts> parse_relay_url(std::string_view url) {
  RelayUrlParts parts;
  if (url.starts_with("tcp://")) {
    url.remove_prefix(6);
  } else if (url.starts_with("tls://")) {
    parts.tls = true;
    url.remove_prefix(6);
  } else {
    return Error("a relay URL that is neither tcp:// nor tls://");
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The last colon, so that those inside a bracketed IPv6 address stay with the host.
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return Error("a relay URL without a port");
  std::string_view host = url.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("a relay URL without a host");
  parts.host = std::string(host);
  parts.port = std::string(url.substr(colon + 1));
  for (char c : parts.port)
    if (c < '0' || c > '9') return Error("a relay URL with a bad port");
  return parts;
}

Result<std::string> canonical_relay_url(std::string_view url) {
  auto parts = parse_relay_url(url);
  if (!parts) return parts.error();
  std::string host;
  for (char c : parts->host) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Parsing took the brackets off, so a colon left in the host marks an IPv6 address that needs
  // them back.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // "0443" becomes "443", and a port of zeros only becomes "0", not an empty string.
  size_t digits = parts->port.find_first_not_of('0');
  std::string port = digits == std::string::npos ? "0" : parts->port.substr(digits);
  return std::string(parts->tls ? "tls://" : "tcp://") + host + ":" + port;
}

}  // namespace tavorin::net
