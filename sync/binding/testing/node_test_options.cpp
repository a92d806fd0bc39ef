// Test-build exports: shorten the time limits of nodes started after them
// (0: the built-in limit again).
#include <cstdint>

#include "binding/syncnode_options.h"
#include "tavorin_sync/tavorin_sync.h"

extern "C" TAVORIN_SYNC_EXPORT void tavorin_sync_test_set_connect_limit_ms(uint32_t milliseconds) {
  tavorin::binding::exported_connect_limit_ms.store(milliseconds);
}

extern "C" TAVORIN_SYNC_EXPORT void tavorin_sync_test_set_inactivity_limit_ms(uint32_t milliseconds) {
  tavorin::binding::exported_inactivity_limit_ms.store(milliseconds);
}
