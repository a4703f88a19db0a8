/*
 * Yields a fixed error once awaited; no argument is used and nothing is sent.
 */
#include "client.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run_request_client(Runtime, protocol::PairingEnvelope, std::string, std::string) {
  co_return message_error("request is not available in this build yet");
}

}  // namespace ostlink
