// CloseReason: why a connection ended, as either side can read it back.
#pragma once

#include <cstdint>
#include <string>

namespace tavorin::net {

struct CloseReason {
  enum class Kind {
    Application,  // closed by an application with its own code and reason
    Transport,    // a QUIC transport error (TLS alerts are 0x100 + alert)
    IdleTimeout,  // nothing heard from the peer within the idle timeout
    Reset,        // the peer answered with a stateless reset
    Local,        // this endpoint shut down or dropped the connection
  };

  Kind kind = Kind::Local;
  bool by_peer = false;
  uint64_t code = 0;
  std::string reason;

  // A line for people and for callers that look for a code in it, such as
  // "closed by peer: 403 not this account's device".
  std::string to_string() const;
  bool operator==(const CloseReason&) const = default;
};

// Transport code of a TLS alert: 0x100 + alert number (0x178 for alert 120).
inline constexpr uint64_t tls_alert_code(uint8_t alert) { return 0x100u + alert; }
inline constexpr uint8_t kAlertNoApplicationProtocol = 120;

}  // namespace tavorin::net
