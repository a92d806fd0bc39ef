/*
 * Builds and recognises errors that callers tell apart by code, not by text.
 */
#include "net/error.h"

namespace tavorin::net {

Error Error::stream_reset(uint64_t code) {
  Error e("stream reset by peer with code " + std::to_string(code));
  e.reset_code_ = code;
  return e;
}

bool Error::is_no_common_protocol() const {
  // Applications choose their own close codes, so the number alone proves nothing.
  return close_ && close_->kind == CloseReason::Kind::Transport &&
         close_->code == tls_alert_code(kAlertNoApplicationProtocol);
}

}  // namespace tavorin::net
