#pragma once
// Runs `count` tasks on up to `workers` threads and hands each result to
// `finish` on the calling thread, in the order the tasks complete; with one
// worker everything runs on the calling thread in task order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvora::semantic::detail {

template <class Run, class Finish>
void run_on_pool(std::size_t count, std::size_t workers, Run&& run, Finish&& finish) {
  using Result = decltype(run(std::size_t{0}));
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      Result done = run(i);
      finish(done);
    }
    return;
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Result> finished;
  std::size_t next = 0;
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        std::size_t index;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (next >= count) return;
          index = next++;
        }
        Result done = run(index);
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(std::move(done));
        ready.notify_one();
      }
    });
  }
  for (std::size_t seen = 0; seen < count; ++seen) {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return !finished.empty(); });
    Result done = std::move(finished.front());
    finished.pop_front();
    lock.unlock();
    finish(done);
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace kelvora::semantic::detail
