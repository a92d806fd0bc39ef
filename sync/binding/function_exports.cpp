// The library's free functions: hash_file and generate_secret_key.
#include <string>
#include <vector>

#include "binding/boundary.h"
#include "binding/codec.h"
#include "lib/hashing.h"
#include "lib/secret_key.h"
#include "tavorin_sync/tavorin_sync.h"

using namespace tavorin::binding;

// Each export runs its work inside call_sync, which is given the status, and returns the result as
// a buffer: the key as an encoded byte sequence, the hash through lower_result.
TavorinSyncBuffer tavorin_sync_fn_func_generate_secret_key(TavorinCallStatus* status) {
  return call_sync(status, [] {
    tavorin::sync::SecretKey key = tavorin::sync::generate_secret_key();
    return lower(std::vector<uint8_t>(key.begin(), key.end()));
  });
}

TavorinSyncBuffer tavorin_sync_fn_func_hash_file(TavorinSyncBuffer path, TavorinCallStatus* status) {
  OwnedBuffer path_arg(path);
  return call_sync(status, [&] {
    // release() passes the buffer on to the lifting call, so path_arg no longer owns it and it is
    // not freed twice.
    std::string file = lift_string_arg("path", path_arg.release());
    return lower_result(tavorin::sync::hash_file(file), lower_raw_string);
  });
}
