// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_help.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "sys/terminal.hpp"

namespace ostlink::cli_detail {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpUsage = "Usage: ostlink help [COMMAND]...";
// Without a terminal (a pipe, a file, a man-page tool) help is 80 columns.
constexpr std::size_t kDefaultHelpWidth = 80;
constexpr std::size_t kNarrowestHelp = 40;
constexpr std::string_view kTextIndent = "          ";

std::size_t help_width() {
  const auto size = sys::terminal_size(STDOUT_FILENO);
  if (!size || size->columns < kNarrowestHelp) return kDefaultHelpWidth;
  return size->columns;
}

// A space that never breaks a line: "[default: 120]" stays whole.
constexpr char kGlue = '\x01';

std::string unglued(std::string text) {
  std::ranges::replace(text, kGlue, ' ');
  return text;
}

// `text` cut at spaces into lines of at most `width` columns after `indent`
// (a word longer than that stands alone on its line).
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  while (!text.empty()) {
    const auto end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (word.empty()) continue;
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += indent;
      column = indent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return unglued(std::move(out)) + '\n';
}

std::string usage_line(const CommandSpec& command) {
  std::string line = "Usage: ostlink";
  if (command.name.empty()) return line + " [COMMAND]";
  line += fmt::format(" {}", command.name);
  const bool has_optional = std::ranges::any_of(
      command.args, [](const ArgSpec& a) { return !a.positional && !a.required && !a.hidden; });
  if (has_optional) line += " [OPTIONS]";
  for (const auto& arg : command.args) {
    // g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&; appending says the same.
    if (arg.required) line.append(" ").append(label(arg));
    if (arg.name == command.one_of[0]) line.append(" ").append(one_of_label(command));
  }
  return line;
}

struct Row {
  std::string left;
  std::string right;
};

// Two columns while every line fits the width; otherwise every help text goes
// below its argument, wrapped at spaces to the terminal's width.
std::string section(std::string_view heading, const std::vector<Row>& rows) {
  const std::size_t columns = help_width();
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  const bool next_line = std::ranges::any_of(rows, [&](const Row& row) {
    return 2 + width + 2 + row.right.size() > columns;
  });
  std::string out = fmt::format("\n{}:\n", heading);
  for (const auto& row : rows) {
    if (row.right.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else if (next_line) {
      out += fmt::format("  {}\n{}", row.left, wrapped(row.right, kTextIndent, columns));
    } else {
      out += fmt::format("  {:<{}}  {}\n", row.left, width, unglued(row.right));
    }
  }
  return out;
}

Row option_row(const ArgSpec& arg) {
  // Long-only options line up after the "-h, " of the help flag.
  std::string left = arg.name.starts_with("--") ? "    " + label(arg) : label(arg);
  std::string right(arg.help);
  // The echo service is chosen when building, so the help names the one
  // this binary asks.
  if (const auto at = right.find("{public_ip_url}"); at != std::string::npos) {
    right.replace(at, std::string_view("{public_ip_url}").size(), build_config::kPublicIpUrl);
  }
  if (!arg.default_value.empty()) {
    right += fmt::format("{}[default:{}{}]", right.empty() ? "" : " ", kGlue, arg.default_value);
  }
  return {std::move(left), std::move(right)};
}

std::string help_command_text() {
  return fmt::format("{}\n\n{}\n{}", kHelpAbout, kHelpUsage,
                     section("Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}}));
}

CliExit usage_error(std::string_view usage, std::string_view problem) {
  return {2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem, usage)};
}

}  // namespace

std::string help_text(const CommandSpec& command) {
  std::string out = fmt::format("{}\n\n{}\n", command.about, usage_line(command));
  if (command.name.empty()) {
    std::vector<Row> rows;
    for (const auto& sub : kCommands) {
      if (!sub.hidden) rows.push_back({std::string(sub.name), std::string(sub.about)});
    }
    rows.push_back({"help", std::string(kHelpAbout)});
    out += section("Commands", rows);
    out += "\nWithout a command, ostlink runs serve.\n";
  }
  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& arg : command.args) {
    if (arg.hidden) continue;
    (arg.positional ? positionals : options).push_back(option_row(arg));
  }
  options.push_back(option_row(kHelpArg));
  if (command.name.empty()) options.push_back(option_row(kVersionArg));
  if (!positionals.empty()) out += section("Arguments", positionals);
  return out + section("Options", options);
}

// `ostlink help [COMMAND]` prints the help of the named command, hidden ones
// included.
CliExit help_command(std::span<const std::string> names) {
  if (names.empty()) return {0, help_text(kTop), ""};
  const std::string& name = names.front();
  if (name == "-h" || name == "--help" || name == "help") return {0, help_command_text(), ""};
  if (name.starts_with('-') && name != "-") {
    return usage_error(kHelpUsage, fmt::format("unexpected argument '{}' found", shown(name)));
  }
  const CommandSpec* command = find_command(name);
  if (command == nullptr) {
    return usage_error(kHelpUsage, fmt::format("unrecognized subcommand '{}'", shown(name)));
  }
  if (names.size() > 1) {
    return usage_error(kHelpUsage, fmt::format("unrecognized subcommand '{}'", shown(names[1])));
  }
  return {0, help_text(*command), ""};
}

CliExit usage_error(const CommandSpec& command, std::string_view problem) {
  return usage_error(usage_line(command), problem);
}

CliExit unexpected_argument(const CommandSpec& command, std::string_view arg) {
  return usage_error(command, fmt::format("unexpected argument '{}' found", shown(arg)));
}

}  // namespace ostlink::cli_detail
