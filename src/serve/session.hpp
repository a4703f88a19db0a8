#pragma once
// `ostlink serve`: one pairing window, from preparing the restricted
// credential to removing it again on every way out.
#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace ostlink::serve {

asio::awaitable<Result<void>> run_serve(Runtime runtime, ServeArgs args, Environment env);

}  // namespace ostlink::serve
