// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an asynchronous subcommand runs on: the event loop's executor (a strand,
// so one task's handlers never run at once) and the pool for blocking work.
#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace ostlink {

struct Runtime {
  asio::any_io_executor executor;
  asio::thread_pool& blocking;
};

}  // namespace ostlink
