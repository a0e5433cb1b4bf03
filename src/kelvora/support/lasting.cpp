#include "kelvora/support/lasting.hpp"

namespace kelvora::support {

// Constant-initialised: a program's constructor may register before this
// library's own constructors run.
LastingHeap detail::lasting_heap{nullptr, nullptr, nullptr, nullptr};

void register_lasting_heap(LastingHeap heap) noexcept { detail::lasting_heap = heap; }

}  // namespace kelvora::support
