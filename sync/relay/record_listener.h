// RecordListener: told of every change to the relay's directory, so the
// records can also be published elsewhere (dns_publisher.h). Called on the
// relay's strand; an implementation must not block it.
#pragma once

#include <cstdint>
#include <string>

#include "net/endpoint_id.h"

namespace tavorin::relay {

class RecordListener {
 public:
  virtual ~RecordListener() = default;
  // `text` (verified, signed at `time_us`) is now id's record.
  virtual void stored(const net::EndpointId& id, const std::string& text, uint64_t time_us) = 0;
  // id has no record here any more: evicted, expired, or its client left.
  virtual void removed(const net::EndpointId& id) = 0;
};

}  // namespace tavorin::relay
