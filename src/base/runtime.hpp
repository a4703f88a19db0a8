// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an asynchronous subcommand runs on: the event loop's executor (a strand,
// so one task's handlers never run at once) and the pool for blocking work.
// The pool's threads start only when something is first given to it: most
// commands (inspect, list, remove) never block on anything but the file they
// read, and a pairing window needs a prompt and a conversation, not a thread
// per core.
#include <cstddef>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace ostlink {

class BlockingPool {
 public:
  // The approval prompt and a request's conversation: the most that ever
  // blocks at once.
  static constexpr std::size_t kThreads = 2;

  asio::thread_pool& get() {
    std::call_once(started_, [this] { pool_.emplace(kThreads); });
    return *pool_;
  }
  // Waits for the work already given; nothing when the pool never started.
  void join() {
    if (pool_) pool_->join();
  }
  bool started() const { return pool_.has_value(); }

 private:
  std::once_flag started_;
  std::optional<asio::thread_pool> pool_;
};

struct Runtime {
  asio::any_io_executor executor;
  BlockingPool& pool;

  asio::thread_pool& blocking() const { return pool.get(); }
};

}  // namespace ostlink
