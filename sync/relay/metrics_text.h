// The relay's counters in the Prometheus text exposition format (version
// 0.0.4): for each metric a "# HELP" and a "# TYPE" line, then its samples,
// `name{label="value"} number`, one a line.
#pragma once

#include <string>

#include "relay/relay_stats.h"

namespace tavorin::relay {

// The media type that goes with metrics_text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const RelayStats& stats);

}  // namespace tavorin::relay
