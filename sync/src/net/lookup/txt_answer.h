// Reading the TXT records out of a DNS answer (c-ares parses it): each
// record's character strings joined into one text, as an address record is
// split into strings of at most 255 bytes by whoever serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavorin::net {

// One text per TXT record of `answer`, in its order; nothing for an answer
// that cannot be read.
std::vector<std::string> txt_records(const uint8_t* answer, size_t size);

}  // namespace tavorin::net
