#include "startup/runtime.hpp"

#include "peer/blocking.hpp"

namespace vovere::startup {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Blocking work still running hands its result back to this context: it ends first.
  peer::drain_blocking_pool();
}

}  // namespace vovere::startup
