/*
 * Answers an exchange call with a fixed error and reads no argument.
 */
#include "exchange.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run_exchange(Runtime, ExchangeArgs) {
  co_return message_error("exchange is not available in this build yet");
}

}  // namespace ostlink
