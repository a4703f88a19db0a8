// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Help, usage lines and usage errors, rendered from the grammar tables so
// they cannot drift from what the parser accepts.
#include <span>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/cli_grammar.hpp"

namespace ostlink::cli_detail {

std::string help_text(const CommandSpec& command);

// `ostlink help [COMMAND]...`: `names` are the arguments after "help".
CliExit help_command(std::span<const std::string> names);

// Status 2, with the problem, the command's usage line and a pointer to
// --help on standard error.
CliExit usage_error(const CommandSpec& command, std::string_view problem);
CliExit unexpected_argument(const CommandSpec& command, std::string_view arg);

}  // namespace ostlink::cli_detail
