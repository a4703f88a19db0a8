// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink exchange --socket PATH`: the forced command sshd runs for the
// temporary key. Relays one enrollment request from standard input to the
// waiting `serve` and its one answer line back to standard output.
#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/cli.hpp"

namespace ostlink {

// `ssh_connection` is sshd's SSH_CONNECTION, passed on to serve as the
// request's source.
asio::awaitable<Result<void>> run_exchange(Runtime runtime, ExchangeArgs args,
                                           std::optional<std::string> ssh_connection);

}  // namespace ostlink
