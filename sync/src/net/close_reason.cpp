#include "net/close_reason.h"

#include <cstdio>

#include "net/net_result.h"

namespace tavorin::net {

std::string CloseReason::to_string() const {
  std::string who = by_peer ? "closed by peer: " : "closed locally: ";
  switch (kind) {
    case Kind::Application:
      return who + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    case Kind::Transport: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
      return who + "transport error " + hex + (reason.empty() ? "" : " " + reason);
    }
    case Kind::IdleTimeout:
      return "timed out: nothing heard from the peer";
    case Kind::Reset:
      return "closed by peer: stateless reset";
    case Kind::Local:
      return "closed locally" + (reason.empty() ? std::string() : ": " + reason);
  }
  return "closed";
}

Error Error::stream_reset(uint64_t code) {
  Error e("stream reset by peer with code " + std::to_string(code));
  e.reset_code_ = code;
  return e;
}

bool Error::is_no_common_protocol() const {
  return close_ && close_->kind == CloseReason::Kind::Transport &&
         close_->code == tls_alert_code(kAlertNoApplicationProtocol);
}

}  // namespace tavorin::net
