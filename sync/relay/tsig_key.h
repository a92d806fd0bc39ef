// TsigKey: the shared secret a relay signs its DNS UPDATE messages with
// (HMAC-SHA256), read from a key file in the form authoritative servers
// take in their own configuration:
//
//   key "tavorin-relay" {
//     algorithm hmac-sha256;
//     secret "<base64>";
//   };
//
// so one file can be included by the server and handed to the relay. The
// secret never appears in an error text or a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace tavorin::relay {

struct TsigKey {
  std::string name;  // canonical: lower case, no trailing dot
  std::vector<uint8_t> secret;
};

// Reads one key clause; '#' and '//' start comments. Only hmac-sha256.
net::Result<TsigKey> parse_tsig_key(std::string_view text);

struct LoadedTsigKey {
  TsigKey key;
  // Set when the file is readable or writable by its group or by others:
  // what to tell the operator (the file's mode; never the secret).
  std::optional<std::string> warning;
};
net::Result<LoadedTsigKey> load_tsig_key_file(const std::string& path);

}  // namespace tavorin::relay
