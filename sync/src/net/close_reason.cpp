/*
 * Renders a close reason as one line, worded by its kind. Only the application and transport forms
 * use the code and by_peer; the others have fixed wording, to which a local close adds its reason
 * if there is one.
 */
#include "net/close_reason.h"

#include <cstdio>

namespace tavorin::net {

std::string CloseReason::to_string() const {
  std::string who = by_peer ? "closed by peer: " : "closed locally: ";
  switch (kind) {
    case Kind::Application:
      return who + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    case Kind::Transport: {
      char hex[32];
      // Hex here, unlike the decimal application code: 376 prints as 0x178.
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

}  // namespace tavorin::net
