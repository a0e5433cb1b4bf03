#pragma once
// A table that lives on a thread for as long as the outermost of its scopes:
// a scope made inside another shares that one's table, and the table goes when
// the scope that made it ends. For memos that hold for the length of a run.

namespace kelvora::support {

template <class Table>
class ThreadScoped {
 public:
  ThreadScoped() {
    if (slot() != nullptr) return;
    slot() = new Table();
    owner_ = true;
  }
  ~ThreadScoped() {
    if (!owner_) return;
    delete slot();
    slot() = nullptr;
  }
  ThreadScoped(const ThreadScoped&) = delete;
  ThreadScoped& operator=(const ThreadScoped&) = delete;

  // This thread's live table; null outside every scope.
  static Table* current() { return slot(); }

 private:
  static Table*& slot() {
    static thread_local Table* table = nullptr;
    return table;
  }
  bool owner_ = false;
};

}  // namespace kelvora::support
