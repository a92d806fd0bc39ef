// Vulkan backend of the gpu interface (Linux). Adapters are the instance's
// physical devices; local memory means the device-local heaps.
#include <vulkan/vulkan.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu.h"

namespace tavorin::dml::gpu {
namespace {

// Sole owner of a VkInstance, which is destroyed when the last shared_ptr to this object goes. The
// adapter list, its adapters and their devices each hold one, so an adapter or device can outlive
// the list it came from. Copying is deleted because two owners would destroy the handle twice.
class Instance {
 public:
  explicit Instance(VkInstance handle) : handle_(handle) {}
  ~Instance() { vkDestroyInstance(handle_, nullptr); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  VkInstance handle() const { return handle_; }

 private:
  VkInstance handle_;
};

bool has_device_extension(VkPhysicalDevice physical, const char* name) {
  uint32_t count = 0;
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> extensions(count);
  // If the driver's list grew since the first call, this gives VK_INCOMPLETE, which like every
  // other non-success result counts as "extension not there".
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data()) != VK_SUCCESS) {
    return false;
  }
  for (const auto& extension : extensions) {
    if (std::strcmp(extension.extensionName, name) == 0) return true;
  }
  return false;
}

// A logical device with one queue of the first family: enough to own memory.
VkDevice create_logical_device(VkPhysicalDevice physical) {
  // vkCreateDevice reads this through queue.pQueuePriorities, so it must stay alive until that
  // call.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = 0;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  VkDevice device = VK_NULL_HANDLE;
  if (vkCreateDevice(physical, &info, nullptr, &device) != VK_SUCCESS) return VK_NULL_HANDLE;
  return device;
}

// Owns one buffer and the memory bound to it. It keeps a plain VkDevice handle and a callback into
// the VulkanDevice that made it, so it must be destroyed before that device.
class VulkanBlock final : public MemoryBlock {
 public:
  VulkanBlock(VkDevice device, VkBuffer buffer, VkDeviceMemory memory, std::function<void()> on_release)
      : device_(device), buffer_(buffer), memory_(memory), on_release_(std::move(on_release)) {}
  ~VulkanBlock() override {
    // The buffer goes before the memory behind it, and the callback comes last so that the heap's
    // count does not drop while the memory is still held.
    vkDestroyBuffer(device_, buffer_, nullptr);
    vkFreeMemory(device_, memory_, nullptr);
    on_release_();
  }

 private:
  VkDevice device_;
  VkBuffer buffer_;
  VkDeviceMemory memory_;
  std::function<void()> on_release_;
};

// Allocates device-local blocks and counts the bytes each heap has given out. The count covers
// only blocks made through this object, and it is a plain number without a lock, so creating and
// destroying blocks of one device must not overlap.
class VulkanDevice final : public Device {
 public:
  VulkanDevice(std::shared_ptr<Instance> instance, VkPhysicalDevice physical, VkDevice device)
      : instance_(std::move(instance)), physical_(physical), device_(device) {
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
    heap_used_.assign(memory_.memoryHeapCount, 0);
  }
  // The body runs before the members are destroyed, so instance_ still keeps the VkInstance alive
  // while the device goes.
  ~VulkanDevice() override { vkDestroyDevice(device_, nullptr); }

  // Creates the buffer first because only an existing buffer can tell its size and memory type
  // needs, then allocates and binds. Each failure path undoes the earlier steps in reverse and
  // returns nullptr.
  std::unique_ptr<MemoryBlock> create_block(uint64_t bytes) override {
    VkBuffer buffer = create_buffer(bytes);
    if (buffer == VK_NULL_HANDLE) return nullptr;
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device_, buffer, &needs);
    const int type = device_local_type(needs.memoryTypeBits);
    // A driver may hand out address space beyond what its heap has (a CPU
    // device does); the heap's size is the limit the adapter states, so
    // allocations stop there.
    const uint32_t heap = type < 0 ? 0 : memory_.memoryTypes[type].heapIndex;
    // With type -1 the heap index 0 is just a placeholder, and the first test ends the condition
    // before it is used. Example: in a heap of 1000 bytes with 900 used, a need of 100 passes and
    // a need of 101 is refused.
    if (type < 0 || heap_used_[heap] + needs.size > memory_.memoryHeaps[heap].size) {
      vkDestroyBuffer(device_, buffer, nullptr);
      return nullptr;
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = static_cast<uint32_t>(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (vkAllocateMemory(device_, &allocate, nullptr, &memory) != VK_SUCCESS) {
      vkDestroyBuffer(device_, buffer, nullptr);
      return nullptr;
    }
    if (vkBindBufferMemory(device_, buffer, memory, 0) != VK_SUCCESS) {
      vkFreeMemory(device_, memory, nullptr);
      vkDestroyBuffer(device_, buffer, nullptr);
      return nullptr;
    }
    // Counted only once the bind has succeeded, so the failure paths have nothing to take back.
    // The amount is needs.size, which can exceed `bytes`, and the callback subtracts the same
    // figure.
    heap_used_[heap] += needs.size;
    const VkDeviceSize size = needs.size;
    return std::make_unique<VulkanBlock>(device_, buffer, memory,
                                         [this, heap, size] { heap_used_[heap] -= size; });
  }

  // Bound device-local memory is resident for as long as it exists.
  void make_resident(std::span<MemoryBlock* const>) override {}

 private:
  VkBuffer create_buffer(uint64_t bytes) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(device_, &info, nullptr, &buffer) != VK_SUCCESS) return VK_NULL_HANDLE;
    return buffer;
  }

  // Returns the first memory type that the buffer allows and that is device-local, or -1. Bit i of
  // `allowed` stands for type i: with allowed = 6 (types 1 and 2) and only types 0 and 2
  // device-local, the result is 2.
  int device_local_type(uint32_t allowed) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
      if ((allowed & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::shared_ptr<Instance> instance_;
  VkPhysicalDevice physical_;
  VkDevice device_;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::vector<VkDeviceSize> heap_used_;
};

// Describes one physical device and opens logical devices on it. Properties and heap sizes are
// read once in the constructor; budget and usage change while running, so query_local_memory asks
// the driver each time.
class VulkanAdapter final : public Adapter {
 public:
  VulkanAdapter(std::shared_ptr<Instance> instance, VkPhysicalDevice physical)
      : instance_(std::move(instance)), physical_(physical) {
    vkGetPhysicalDeviceProperties(physical_, &properties_);
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
    // vkGetPhysicalDeviceMemoryProperties2 is core from Vulkan 1.1 on, and the budget structure
    // chained to it is only filled where the extension is supported, so both are required.
    has_budget_ = properties_.apiVersion >= VK_API_VERSION_1_1 &&
                  has_device_extension(physical_, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  }

  AdapterDescription description() const override {
    AdapterDescription out;
    out.name.assign(properties_.deviceName, strnlen(properties_.deviceName, sizeof properties_.deviceName));
    out.vendor = properties_.vendorID;
    out.device = properties_.deviceID;
    for (uint32_t i = 0; i < memory_.memoryHeapCount; ++i) {
      // Sizes add up over the heaps: device-local heaps of 8 GiB and 256 MiB beside a 16 GiB heap
      // without the flag give dedicated = 8.25 GiB and shared = 16 GiB.
      const auto& heap = memory_.memoryHeaps[i];
      (is_local(heap) ? out.dedicated : out.shared) += heap.size;
    }
    out.software = properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    return out;
  }

  bool answers_memory_queries() const override { return true; }

  std::optional<LocalMemoryInfo> query_local_memory() const override {
    // No value, rather than zeros, lets the caller tell "unknown" from "nothing used".
    if (!has_budget_) return std::nullopt;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    properties.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(physical_, &properties);
    LocalMemoryInfo out;
    // heapBudget and heapUsage use the same index as memoryHeaps, so a heap that is not
    // device-local is skipped in both sums.
    for (uint32_t i = 0; i < properties.memoryProperties.memoryHeapCount; ++i) {
      if (!is_local(properties.memoryProperties.memoryHeaps[i])) continue;
      out.budget += static_cast<int64_t>(budget.heapBudget[i]);
      out.current_usage += static_cast<int64_t>(budget.heapUsage[i]);
    }
    return out;
  }

  bool can_create_device() const override {
    // Tries the real creation and destroys the device at once, so the answer comes from the same
    // path that create_device takes.
    VkDevice device = create_logical_device(physical_);
    if (device == VK_NULL_HANDLE) return false;
    vkDestroyDevice(device, nullptr);
    return true;
  }

  std::unique_ptr<Device> create_device() override {
    VkDevice device = create_logical_device(physical_);
    if (device == VK_NULL_HANDLE) return nullptr;
    return std::make_unique<VulkanDevice>(instance_, physical_, device);
  }

 private:
  static bool is_local(const VkMemoryHeap& heap) { return heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT; }

  std::shared_ptr<Instance> instance_;
  VkPhysicalDevice physical_;
  VkPhysicalDeviceProperties properties_{};
  VkPhysicalDeviceMemoryProperties memory_{};
  bool has_budget_ = false;
};

class VulkanAdapterList final : public AdapterList {
 public:
  VulkanAdapterList(std::shared_ptr<Instance> instance, std::vector<VkPhysicalDevice> devices)
      : instance_(std::move(instance)), devices_(std::move(devices)) {}

  std::unique_ptr<Adapter> adapter(uint32_t index) override {
    // An index past the end gives nullptr, so a caller can count up from 0 until it gets none.
    if (index >= devices_.size()) return nullptr;
    return std::make_unique<VulkanAdapter>(instance_, devices_[index]);
  }

 private:
  std::shared_ptr<Instance> instance_;
  std::vector<VkPhysicalDevice> devices_;
};

}  // namespace

std::unique_ptr<AdapterList> open_adapter_list() {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "tavorin-dml";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance handle = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &handle) != VK_SUCCESS) return nullptr;
  // Owned from here on, so the early returns below destroy the instance.
  auto instance = std::make_shared<Instance>(handle);
  uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(handle, &count, nullptr) != VK_SUCCESS) return nullptr;
  std::vector<VkPhysicalDevice> devices(count);
  // Error codes are negative, while VK_INCOMPLETE is positive and accepted: the devices that were
  // written are still usable. The call sets count to the number written, and the resize drops the
  // unused tail.
  if (count > 0 && vkEnumeratePhysicalDevices(handle, &count, devices.data()) < 0) return nullptr;
  devices.resize(count);
  return std::make_unique<VulkanAdapterList>(std::move(instance), std::move(devices));
}

}  // namespace tavorin::dml::gpu
