#pragma once
// Dispatches exactly one subcommand and returns its result; only main prints
// the error.
#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run(Runtime runtime, Cli cli, Environment env);

}  // namespace ostlink
