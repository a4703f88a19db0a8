// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink serve`: one pairing window, from preparing the restricted
// credential to removing it again on every way out. SIGINT, SIGTERM and SIGHUP
// are watched from before the run's directory is made, so an interrupted run
// removes whatever exists at that moment; after SIGTERM or SIGHUP the process
// then ends by that signal, as its sender expects. What a run killed outright
// leaves behind dies by itself (the line's expiry time) and is taken out by
// the next run (serve/sweep.hpp).
#include <optional>
#include <string>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/cli.hpp"
#include "serve/approval.hpp"
#include "serve/exchange_frame.hpp"

namespace ostlink::serve {

asio::awaitable<Result<void>> run_serve(Runtime runtime, ServeArgs args, Environment env);

// One connection on the pairing socket: the peer must be our own user, then
// one bounded request line, then the decision. An error means the window
// stays open and the peer gets no answer.
asio::awaitable<Result<ExchangeOutcome>> handle_exchange(Connection connection,
                                                         const EnrollmentContext& context);

// The account to pair: the effective user's name from the user database
// (`database_name`, looked up by the caller for `uid`). USER never decides;
// when it names another account the warning says which one is paired.
struct LocalAccount {
  std::string name;
  std::optional<std::string> warning;  // a whole "warning: ...\n" line
};
Result<LocalAccount> local_account(const std::optional<std::string>& user_variable,
                                   const std::optional<std::string>& database_name, uid_t uid);

}  // namespace ostlink::serve
