// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Dispatches exactly one subcommand and returns its result; only main prints
// the error.
#include <asio/awaitable.hpp>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/cli.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run(Runtime runtime, Cli cli, Environment env);

}  // namespace ostlink
