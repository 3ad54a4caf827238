// Ownership helpers: kov::RcObject, an intrusively and atomically counted
// base class, and kov::UniquePtr, the sole owner of one heap object.
#pragma once

#include <atomic>
#include <cstdint>

#include "kov_assert.h"

namespace kov {

// A new object holds one reference, its creator's. References may be added
// and given up on any thread; the release that takes the count from 1 to 0
// deletes the object. Must live on the heap (new).
class RcObject {
 public:
  RcObject() noexcept = default;
  virtual ~RcObject();

  RcObject(const RcObject&) = delete;
  RcObject& operator=(const RcObject&) = delete;

  void addRef() noexcept { _refCount.fetch_add(1, std::memory_order_relaxed); }
  // Gives up one reference; the last one deletes the object.
  void release() noexcept;
  int32_t refCount() const noexcept { return _refCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> _refCount{1};
};

// Sole owner of one heap object (or of nothing). Never copied; handed on by
// rvalue reference, after which the source holds nothing.
template <typename T>
class UniquePtr {
 public:
  UniquePtr() noexcept = default;
  explicit UniquePtr(T* ptr) noexcept : _ptr(ptr) {}
  UniquePtr(UniquePtr&& other) noexcept : _ptr(other._ptr) { other._ptr = nullptr; }
  UniquePtr& operator=(UniquePtr&& other) noexcept {
    if (this != &other) {
      free();
      _ptr = other._ptr;
      other._ptr = nullptr;
    }
    return *this;
  }
  ~UniquePtr() { free(); }

  UniquePtr(const UniquePtr&) = delete;
  UniquePtr& operator=(const UniquePtr&) = delete;

  // Deletes the object, if any; the holder is null first, so the object's
  // destructor never sees itself still owned.
  void free() noexcept {
    T* ptr = _ptr;
    _ptr = nullptr;
    delete ptr;
  }

  T* operator->() const {
    KOV_ASSERT(_ptr);
    return _ptr;
  }
  T* get() const noexcept { return _ptr; }
  // Hands the object to the caller without deleting it; the holder is null.
  T* detach() noexcept {
    T* ptr = _ptr;
    _ptr = nullptr;
    return ptr;
  }
  explicit operator bool() const noexcept { return _ptr != nullptr; }

 private:
  T* _ptr = nullptr;
};

}  // namespace kov
