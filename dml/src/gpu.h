#pragma once
// What a platform must provide to tavorin-dml about its graphics adapters.
// Windows implements it with DXGI and Direct3D 12 (gpu_dxgi.cpp), Linux with
// Vulkan physical devices (gpu_vulkan.cpp). Everything above this interface is
// shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tavorin::dml::gpu {

// What the platform says about an adapter. `name` is UTF-8, unescaped.
struct AdapterDescription {
  std::string name;
  uint32_t vendor = 0;     // PCI vendor id
  uint32_t device = 0;     // PCI device id
  uint64_t dedicated = 0;  // bytes of memory of the adapter's own
  uint64_t shared = 0;     // bytes of system memory the adapter can use
  bool software = false;   // a software (CPU) implementation
};

// This process's view of the adapter's local memory, in bytes.
struct LocalMemoryInfo {
  int64_t budget = 0;
  int64_t current_usage = 0;
};

// One block of device-local memory; released when destroyed.
class MemoryBlock {
 public:
  virtual ~MemoryBlock() = default;
};

// A device created on an adapter. Blocks must be destroyed before their device.
class Device {
 public:
  virtual ~Device() = default;
  // A device-local buffer of `bytes`, or nullptr when the adapter cannot give
  // one (out of memory); never throws for that.
  virtual std::unique_ptr<MemoryBlock> create_block(uint64_t bytes) = 0;
  // Asks that the blocks be kept in local memory; may fail without notice.
  virtual void make_resident(std::span<MemoryBlock* const> blocks) = 0;
};

// One adapter. Safe to query memory from two threads at once.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual AdapterDescription description() const = 0;
  // False when the adapter has no interface that answers memory queries;
  // `adapter_by_index` refuses such adapters.
  virtual bool answers_memory_queries() const = 0;
  // nullopt when the platform cannot tell.
  virtual std::optional<LocalMemoryInfo> query_local_memory() const = 0;
  // Whether a device (Direct3D 12 at feature level 11_0; a Vulkan device) can
  // be created; no device is kept.
  virtual bool can_create_device() const = 0;
  // nullptr when no device can be created.
  virtual std::unique_ptr<Device> create_device() = 0;
};

// The platform's list of adapters. Adapters stay valid after the list is gone.
class AdapterList {
 public:
  virtual ~AdapterList() = default;
  // Adapter number `index` in the platform's order, or nullptr past the end.
  virtual std::unique_ptr<Adapter> adapter(uint32_t index) = 0;
};

// nullptr when the platform's graphics interface is not available.
std::unique_ptr<AdapterList> open_adapter_list();

}  // namespace tavorin::dml::gpu
