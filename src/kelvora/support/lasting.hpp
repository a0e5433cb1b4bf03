#pragma once
// Memory that lasts the run (records, their field arrays, their pooled texts),
// kept apart from what each step makes and frees.
//
// A build holds every file's records to its end while each file also makes and
// frees its working memory. Taken from one heap the two interleave: the freed
// pieces stay as holes between records the run still holds, and the records of
// one file lie scattered among them. A program whose allocator can keep a heap
// apart registers it here (src/allocator_setup.cpp); while a LastingScope is
// open, this thread's allocations come from it. A block is freed as any other.
// Without a registered heap a scope does nothing (the library's tests).

namespace kelvora::support {

struct LastingHeap {
  // Makes the lasting heap this thread's; returns what `leave` restores.
  void* (*enter)();
  void (*leave)(void* previous);
};

// Once, before any scope opens: from a constructor of the program's.
void register_lasting_heap(LastingHeap heap) noexcept;

namespace detail {
extern LastingHeap lasting_heap;
}  // namespace detail

class LastingScope {
 public:
  LastingScope() noexcept {
    if (detail::lasting_heap.enter == nullptr) return;
    previous_ = detail::lasting_heap.enter();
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
