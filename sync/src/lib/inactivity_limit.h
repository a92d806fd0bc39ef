// InactivityLimit: a reader that gives up on a peer gone quiet.
//
// Every read that waits longer than the limit for a byte is ended: a watch
// on the runtime calls `stop` (which must make the stream's pending read
// return, for instance by stopping the stream), and the read then fails with
// Failed "nothing arrived from that device for 60 seconds". Bytes that keep
// coming, however slowly, keep the reader going. The watch costs a time
// stamp per read; one timer of the process watches every reader.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/byte_stream.h"

namespace tavorin::sync {

// The failure of a read that waited `limit` in vain.
SyncError inactivity_failure(std::chrono::milliseconds limit);

class InactivityLimitedReader final : public ByteReader {
 public:
  // Reads from `inner`, which must outlive this reader. `stop` is called at
  // most once, on a runtime thread, and never after this reader is gone.
  InactivityLimitedReader(ByteReader& inner, std::chrono::milliseconds limit, std::function<void()> stop);
  ~InactivityLimitedReader() override;
  InactivityLimitedReader(const InactivityLimitedReader&) = delete;
  InactivityLimitedReader& operator=(const InactivityLimitedReader&) = delete;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

  struct Watch;

 private:
  ByteReader& inner_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace tavorin::sync
