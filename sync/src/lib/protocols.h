// The two application protocols every node offers, in the server's order.
#pragma once

namespace tavorin::sync {

inline constexpr const char* kSyncProtocol = "tavorin/sync/1";
inline constexpr const char* kShareProtocol = "tavorin/share/1";

}  // namespace tavorin::sync
