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

#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "serve/approval.hpp"
#include "serve/exchange_frame.hpp"

namespace ostlink::serve {

asio::awaitable<Result<void>> run_serve(Runtime runtime, ServeArgs args, Environment env);

// One connection on the pairing socket: the peer must be our own user, then
// one bounded request line, then the decision. An error means the window
// stays open and the peer gets no answer.
asio::awaitable<Result<ExchangeOutcome>> handle_exchange(Connection connection,
                                                         const EnrollmentContext& context);

// USER when it is set, UTF-8 and not only whitespace (kept as is); otherwise
// the effective user's name from the user database; "unknown" when both fail.
std::string local_user_name(const std::optional<std::string>& user_variable);

}  // namespace ostlink::serve
