#include "run.hpp"

#include <fmt/format.h>

namespace ostlink {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

asio::awaitable<Result<void>> run(Runtime runtime, Cli cli, Environment env) {
  (void)runtime;
  (void)env;
  if (!cli.command) cli.command = ServeArgs{};
  co_return std::visit(
      Overload{
          [](const ServeArgs&) -> Result<void> { return message_error("serve is not built yet"); },
          [](const RequestArgs&) -> Result<void> { return message_error("request is not built yet"); },
          [](const InspectArgs&) -> Result<void> { return message_error("inspect is not built yet"); },
          [](const ExchangeArgs&) -> Result<void> { return message_error("exchange is not built yet"); },
      },
      *cli.command);
}

}  // namespace ostlink
