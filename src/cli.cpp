/*
 * Returns a default-constructed Cli for any argument list, without reading it.
 */
#include "cli.hpp"

namespace ostlink {

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  (void)args;
  return Cli{};
}

}  // namespace ostlink
