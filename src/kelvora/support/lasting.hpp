#pragma once
// Memory that lasts the run (records, their field arrays, their pooled texts),
// kept apart from what each step makes and frees.
//
// A build holds every file's records to its end while each file also makes and
// frees its working memory. Taken from one heap the two interleave: the freed
// pieces stay as holes between records the run still holds, and the records of
// one file lie scattered among them. A program whose allocator can keep a heap
// apart registers it here (src/allocator_setup.cpp); while a LastingScope is
// open, this thread's allocations come from it; lasting_new takes one block
// from it with no scope (the cheaper way, for a block of known size). A block
// is freed as any other, by ::operator delete. A TEXTS scope takes the pooled
// texts' heap instead: they are never freed, while records are. Without a
// registered heap a scope does nothing and lasting_new is ::operator new (the
// library's tests).
#include <cstddef>
#include <new>

namespace kelvora::support {

struct LastingHeap {
  // Makes the lasting heap this thread's; returns what `leave` restores.
  void* (*enter)();
  void (*leave)(void* previous);
  // One block from the lasting heap; throws std::bad_alloc as ::operator new does.
  void* (*allocate)(std::size_t bytes);
  // Makes the heap of pooled texts this thread's, as `enter` does: texts are
  // never freed, so they stay clear of records, which are.
  void* (*enter_texts)();
};

// Once, before any scope opens: from a constructor of the program's.
void register_lasting_heap(LastingHeap heap) noexcept;

namespace detail {
extern LastingHeap lasting_heap;
}  // namespace detail

inline void* lasting_new(std::size_t bytes) {
  return detail::lasting_heap.allocate != nullptr ? detail::lasting_heap.allocate(bytes) : ::operator new(bytes);
}

// For containers and shared pointers whose blocks last the run.
template <class T>
struct LastingAllocator {
  using value_type = T;
  LastingAllocator() noexcept = default;
  template <class U>
  LastingAllocator(const LastingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(lasting_new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const LastingAllocator<U>&) const noexcept {
    return true;
  }
};

class LastingScope {
 public:
  enum Kind { RECORDS, TEXTS };
  explicit LastingScope(Kind kind = RECORDS) noexcept {
    if (detail::lasting_heap.enter == nullptr) return;
    previous_ = kind == TEXTS ? detail::lasting_heap.enter_texts() : detail::lasting_heap.enter();
    entered_ = true;
  }
  ~LastingScope() {
    if (entered_) detail::lasting_heap.leave(previous_);
  }
  LastingScope(const LastingScope&) = delete;
  LastingScope& operator=(const LastingScope&) = delete;

 private:
  void* previous_ = nullptr;
  bool entered_ = false;
};

}  // namespace kelvora::support
