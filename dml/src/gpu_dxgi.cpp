// DXGI and Direct3D 12 backend of the gpu interface (Windows). Adapters are
// the DXGI enumeration; local memory is the adapter's local segment group.
#include <d3d12.h>
#include <dxgi1_4.h>
#include <windows.h>

#include <cwchar>
#include <vector>

#include "gpu.h"
#include "text.h"

namespace tavorin::dml::gpu {
namespace {

// Owns one COM reference.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() { reset(); }
  // Leaves the source empty, so that the reference is released once, by its new owner.
  ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    // Without this check, moving an object onto itself would release the reference and lose the
    // pointer.
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For functions that hand out a new reference.
  void** out() {
    // Drops a reference already held, which the callee would otherwise overwrite and leak.
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

constexpr UINT kDxgiAdapterFlagSoftware = 2;

// The resource reference is the block's only state, so destroying the block gives up its hold on
// the memory.
class DxgiBlock final : public MemoryBlock {
 public:
  explicit DxgiBlock(ComRef<ID3D12Resource> resource) : resource_(std::move(resource)) {}
  ID3D12Pageable* pageable() const { return resource_.get(); }

 private:
  ComRef<ID3D12Resource> resource_;
};

class DxgiDevice final : public Device {
 public:
  explicit DxgiDevice(ComRef<ID3D12Device> device) : device_(std::move(device)) {}

  // A committed buffer on the default heap, in the common state.
  std::unique_ptr<MemoryBlock> create_block(uint64_t bytes) override {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    heap.CPUPageProperty = D3D12_CPU_PAGE_PROPERTY_UNKNOWN;
    heap.MemoryPoolPreference = D3D12_MEMORY_POOL_UNKNOWN;
    heap.CreationNodeMask = 0;
    heap.VisibleNodeMask = 0;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Alignment = 0;
    desc.Width = bytes;
    // Direct3D 12 takes a buffer only with these fixed values: height, depth and mip levels of 1,
    // unknown format, one sample and row-major layout. Only the width carries the size.
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = D3D12_RESOURCE_FLAG_NONE;
    ComRef<ID3D12Resource> resource;
    const HRESULT hr = device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                        __uuidof(ID3D12Resource), resource.out());
    // Every failure is reported the same way, as no block, which is what ends the caller's
    // allocation loop.
    if (FAILED(hr) || !resource) return nullptr;
    return std::make_unique<DxgiBlock>(std::move(resource));
  }

  void make_resident(std::span<MemoryBlock* const> blocks) override {
    std::vector<ID3D12Pageable*> pageables;
    // The cast is unchecked, so the blocks must come from this backend. The pointers are borrowed;
    // the blocks keep their references.
    for (MemoryBlock* block : blocks) pageables.push_back(static_cast<DxgiBlock*>(block)->pageable());
    // The result is dropped because the interface lets this request fail without notice.
    if (!pageables.empty()) device_->MakeResident(static_cast<UINT>(pageables.size()), pageables.data());
  }

 private:
  ComRef<ID3D12Device> device_;
};

// Holds the same adapter through two interfaces: one for its description and for creating devices,
// the other for memory queries. The second may be empty, and then only memory queries are
// unavailable.
class DxgiAdapter final : public Adapter {
 public:
  DxgiAdapter(ComRef<IDXGIAdapter1> adapter, ComRef<IDXGIAdapter3> memory_adapter)
      : adapter_(std::move(adapter)), memory_adapter_(std::move(memory_adapter)) {}

  AdapterDescription description() const override {
    DXGI_ADAPTER_DESC1 desc{};
    AdapterDescription out;
    // A failed call yields the default description: empty name, zero ids and sizes, not software.
    if (FAILED(adapter_->GetDesc1(&desc))) return out;
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const size_t length = wcsnlen(desc.Description, sizeof desc.Description / sizeof desc.Description[0]);
    // wchar_t is 16 bits wide on Windows, so the name can be viewed as UTF-16 without copying.
    out.name = to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(desc.Description), length));
    out.vendor = desc.VendorId;
    out.device = desc.DeviceId;
    out.dedicated = desc.DedicatedVideoMemory;
    out.shared = desc.SharedSystemMemory;
    out.software = (desc.Flags & kDxgiAdapterFlagSoftware) != 0;
    return out;
  }

  bool answers_memory_queries() const override { return static_cast<bool>(memory_adapter_); }

  std::optional<LocalMemoryInfo> query_local_memory() const override {
    if (!memory_adapter_) return std::nullopt;
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    // Node 0 is the first GPU of the adapter, and the only one unless several are linked.
    if (FAILED(memory_adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) {
      return std::nullopt;
    }
    return LocalMemoryInfo{static_cast<int64_t>(info.Budget), static_cast<int64_t>(info.CurrentUsage)};
  }

  bool can_create_device() const override {
    // With a null output pointer the call only tests whether creation would work. It then answers
    // S_FALSE, which SUCCEEDED accepts but a comparison with S_OK would not.
    return SUCCEEDED(D3D12CreateDevice(adapter_.get(), D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), nullptr));
  }

  std::unique_ptr<Device> create_device() override {
    ComRef<ID3D12Device> device;
    if (FAILED(D3D12CreateDevice(adapter_.get(), D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), device.out())) ||
        !device) {
      return nullptr;
    }
    return std::make_unique<DxgiDevice>(std::move(device));
  }

 private:
  ComRef<IDXGIAdapter1> adapter_;
  ComRef<IDXGIAdapter3> memory_adapter_;
};

class DxgiAdapterList final : public AdapterList {
 public:
  explicit DxgiAdapterList(ComRef<IDXGIFactory1> factory) : factory_(std::move(factory)) {}

  // Any enumeration failure ends the list, as the end of the list does.
  std::unique_ptr<Adapter> adapter(uint32_t index) override {
    ComRef<IDXGIAdapter1> adapter;
    if (FAILED(factory_->EnumAdapters1(index, reinterpret_cast<IDXGIAdapter1**>(adapter.out()))) || !adapter) {
      return nullptr;
    }
    ComRef<IDXGIAdapter3> memory_adapter;
    // Lacking this interface does not end the list: the adapter is still returned, but it says
    // that it answers no memory queries.
    if (FAILED(adapter->QueryInterface(__uuidof(IDXGIAdapter3), memory_adapter.out()))) memory_adapter.reset();
    // The new adapter takes over its own references, which is why it stays valid after the list
    // and its factory are gone.
    return std::make_unique<DxgiAdapter>(std::move(adapter), std::move(memory_adapter));
  }

 private:
  ComRef<IDXGIFactory1> factory_;
};

}  // namespace

std::unique_ptr<AdapterList> open_adapter_list() {
  ComRef<IDXGIFactory1> factory;
  // The factory is handed to the list, which needs it for each later enumeration.
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.out())) || !factory) return nullptr;
  return std::make_unique<DxgiAdapterList>(std::move(factory));
}

}  // namespace tavorin::dml::gpu
