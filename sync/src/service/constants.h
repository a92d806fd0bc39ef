// The fixed values of the service link's protocol and timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tavorin::service {

// Protocol of every connection to a service.
inline constexpr std::string_view kServiceAlpn = "DUMBPIPEV0";
// Written first on every new stream, before any of the local client's bytes.
inline constexpr std::string_view kGreeting = "hello";

// A cached connection is reused only if it was last used less than this ago.
inline constexpr std::chrono::seconds kReuseWindow{10};
// Limit on establishing a new connection to a service.
inline constexpr std::chrono::seconds kConnectLimit{30};
// Pause after a failed accept on a local listener.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// The code of a stream reset or stop sent when the local side of a tunnel
// breaks (the code a dropped stream half gets).
inline constexpr uint64_t kLocalAbortCode = 0;

}  // namespace tavorin::service
