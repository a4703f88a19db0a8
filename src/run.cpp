#include "run.hpp"

#include "client.hpp"
#include "exchange.hpp"
#include "inspect.hpp"
#include "manage_keys.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/envelope.hpp"
#include "protocol/utf8.hpp"
#include "serve/display.hpp"
#include "serve/session.hpp"
#include "sys/fd.hpp"

#include <fcntl.h>

namespace ostlink {
namespace {

// The order matters: a bad pairing code is reported even when the key file is
// missing too.
asio::awaitable<Result<void>> run_request(Runtime runtime, RequestArgs args) {
  auto envelope = protocol::decode_envelope(args.code);
  if (!envelope) co_return std::unexpected(envelope.error());
  auto fd = sys::open(args.public_key.string(), O_RDONLY);
  if (!fd) co_return std::unexpected(fd.error());
  auto text = sys::read_all(fd->get());
  if (!text) co_return std::unexpected(text.error());
  if (!protocol::is_valid_utf8(*text)) {
    co_return std::unexpected(sys::IoError::custom("stream did not contain valid UTF-8"));
  }
  auto key = protocol::parse_bare_public_key(*text);
  if (!key) co_return std::unexpected(key.error());
  co_return co_await run_request_client(runtime, std::move(*envelope), std::move(key->line),
                                        std::move(args.device_name));
}

}  // namespace

asio::awaitable<Result<void>> run(Runtime runtime, Cli cli, Environment env) {
  if (!cli.command) cli.command = ServeArgs{};
  auto& command = *cli.command;
  if (auto* serve = std::get_if<ServeArgs>(&command)) {
    co_return co_await serve::run_serve(runtime, std::move(*serve), std::move(env));
  }
  if (auto* request = std::get_if<RequestArgs>(&command)) {
    co_return co_await run_request(runtime, std::move(*request));
  }
  if (auto* inspect = std::get_if<InspectArgs>(&command)) {
    co_return run_inspect(inspect->code);
  }
  if (auto* list = std::get_if<ListArgs>(&command)) {
    auto now = serve::unix_time_now();
    if (!now) co_return std::unexpected(now.error());
    co_return run_list(*list, env, serve::Console{}, *now);
  }
  if (auto* remove = std::get_if<RemoveArgs>(&command)) {
    auto now = serve::unix_time_now();
    if (!now) co_return std::unexpected(now.error());
    co_return run_remove(*remove, env, serve::Console{}, *now);
  }
  co_return co_await run_exchange(runtime, std::get<ExchangeArgs>(std::move(command)));
}

}  // namespace ostlink
