// The counted block behind every library object that crosses the C interface
// as a u64 handle (node, service link, library-side callback objects).
//
// The handle is the object's address; the signed 64-bit strong count sits in
// a fixed header right before it, so one clone function serves every type.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tavorin::binding {

struct alignas(16) HandleHeader {
  std::atomic<int64_t> strong;
  void (*destroy)(HandleHeader*);
};

// Adds one reference to the object behind a library (even) handle.
inline void retain_handle(uint64_t handle) {
  reinterpret_cast<HandleHeader*>(handle - sizeof(HandleHeader))->strong.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; the last one destroys the object.
inline void release_handle(uint64_t handle) {
  auto* header = reinterpret_cast<HandleHeader*>(handle - sizeof(HandleHeader));
  if (header->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) header->destroy(header);
}

// An owning reference to a T that can be handed to the host as a handle.
template <class T>
class SharedHandle {
 public:
  SharedHandle() = default;

  template <class... Args>
  static SharedHandle make(Args&&... args) {
    auto* block = new Block{{{1}, &destroy_block}, T(std::forward<Args>(args)...)};
    // The header's alignment puts every object right behind it.
    assert(reinterpret_cast<char*>(&block->object) == reinterpret_cast<char*>(block) + sizeof(HandleHeader));
    return SharedHandle(&block->object);
  }

  // Adopts the reference the host passed with `handle` (which must be a
  // handle this type made).
  static SharedHandle take(uint64_t handle) { return SharedHandle(reinterpret_cast<T*>(handle)); }

  SharedHandle(const SharedHandle& other) : object_(other.object_) {
    if (object_) retain_handle(raw());
  }
  SharedHandle(SharedHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  SharedHandle& operator=(SharedHandle other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~SharedHandle() {
    if (object_) release_handle(raw());
  }

  // Gives this reference to the host.
  uint64_t release() { return reinterpret_cast<uint64_t>(std::exchange(object_, nullptr)); }

  T* get() const { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  struct Block {
    HandleHeader header;
    T object;
  };
  static_assert(alignof(T) <= alignof(HandleHeader), "handle objects need the fixed header offset");

  static void destroy_block(HandleHeader* header) { delete reinterpret_cast<Block*>(header); }

  explicit SharedHandle(T* object) : object_(object) {}
  uint64_t raw() const { return reinterpret_cast<uint64_t>(object_); }

  T* object_ = nullptr;
};

}  // namespace tavorin::binding
