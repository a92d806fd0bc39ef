// Test-build export: shortens the connection limit of nodes started after it.
#include <cstdint>

#include "binding/syncnode_options.h"
#include "tavorin_sync/tavorin_sync.h"

extern "C" TAVORIN_SYNC_EXPORT void tavorin_sync_test_set_connect_limit_ms(uint32_t milliseconds) {
  tavorin::binding::exported_connect_limit_ms.store(milliseconds);
}
