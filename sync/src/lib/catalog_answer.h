// The answer to a catalog request, written as one frame straight from the
// entries the provider lends (SongProvider::visit_catalog): the host's
// encoded catalog becomes the peer's JSON without a SongEntry made for each
// song in between. The frame is the one encode_frame gives for the
// response::Catalog of the same entries.
#pragma once

#include <string>

#include "lib/host_callbacks.h"
#include "lib/result.h"

namespace tavorin::sync {

// The frame of the provider's catalog, without the songs that wait for a
// split unless `unsplit`, written in `memory` (its capacity reused). Calls
// the provider, so it runs where that may be done: on the blocking pool. A
// fault of the provider is thrown on; Failed only for a string that is not
// UTF-8.
Result<std::string> catalog_answer_frame(SongProvider& provider, bool unsplit, std::string memory);

}  // namespace tavorin::sync
