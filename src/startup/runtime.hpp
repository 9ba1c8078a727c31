#pragma once
// The node's asynchronous runtime: one Asio io_context run by one worker thread per logical
// processor, kept alive by reference count and stopped and joined when the last owner goes.

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace vovere::startup {

class Runtime {
 public:
  // `threads` 0: one per logical processor.
  explicit Runtime(unsigned threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }
  std::size_t thread_count() const { return threads_.size(); }

  // Runs `fn` on the runtime and waits for it (the block-on of the window thread).
  template <typename Fn>
  auto block_on(Fn&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
    auto future = task.get_future();
    asio::post(context_, [&task] { task(); });
    return future.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vovere::startup
