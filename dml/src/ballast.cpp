/*
 * Occupies an adapter's memory with fixed-size blocks, reports the amount, then waits for its
 * input to end. The held line is written only after allocation has stopped, so its reader knows
 * the memory is already taken.
 */
#include <memory>
#include <vector>

#include "adapters.h"
#include "commands.h"
#include "line_formats.h"

namespace tavorin::dml {
namespace {

constexpr int64_t kBlockMib = 256;
constexpr uint64_t kBlockBytes = uint64_t{kBlockMib} * 1024 * 1024;

void wait_for_end_of_input(ByteSource& in) {
  char discard[4096];
  while (in.read(discard, sizeof discard) > 0) {
  }
}

}  // namespace

int ballast(const BallastCommand& command, ByteSource& in, ByteSink& out) {
  const auto adapter = adapter_by_index(command.adapter_index);
  auto device = adapter ? adapter->create_device() : nullptr;
  if (!device) {
    out.write(error_line("no Direct3D 12 device " + std::to_string(command.adapter_index)));
    out.flush();
    return kExitFailed;
  }
  std::vector<std::unique_ptr<gpu::MemoryBlock>> blocks;
  int64_t held = 0;
  // Rounds down to whole blocks: 600 MiB holds 512, and anything below 256 holds none but still
  // reports and waits.
  while (held + kBlockMib <= command.mib) {
    auto block = device->create_block(kBlockBytes);
    if (!block) break;  // out of memory: hold what was reached
    blocks.push_back(std::move(block));
    held += kBlockMib;
  }
  if (!blocks.empty()) {
    std::vector<gpu::MemoryBlock*> resident;
    for (const auto& block : blocks) resident.push_back(block.get());
    device->make_resident(resident);
  }
  out.write(held_line(held, local_usage_or_unknown(adapter.get())));
  out.flush();
  wait_for_end_of_input(in);
  // Blocks have to go before the device that made them.
  blocks.clear();
  return kExitOk;
}

}  // namespace tavorin::dml
