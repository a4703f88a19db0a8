#include "serve/session.hpp"

namespace ostlink::serve {

asio::awaitable<Result<void>> run_serve(Runtime, ServeArgs, Environment) {
  co_return message_error("serve is not available in this build yet");
}

}  // namespace ostlink::serve
