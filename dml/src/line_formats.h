#pragma once
// The JSON text lines tavorin-dml writes to standard output, each ended by a
// single line feed, keys in the fixed order the host reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu.h"

namespace tavorin::dml {

// {"index":..,"name":..,"vendor":..,"device":..,"dedicated":..,"shared":..,
//  "budget":..,"software":..,"d3d12":..}
std::string adapter_line(uint32_t index, const gpu::AdapterDescription& adapter, int64_t budget, bool d3d12);

// {"ready":true,"adapter":..,"load_s":(two decimals),"input":..,"output":..,"vram":..}
std::string ready_line(std::string_view adapter_name, double load_seconds, int64_t input_count,
                       int64_t output_count, int64_t vram);

// {"held_mib":..,"vram":..}
std::string held_line(int64_t held_mib, int64_t vram);

// {"error":..}; the message goes through escape_json_text.
std::string error_line(std::string_view message);

}  // namespace tavorin::dml
