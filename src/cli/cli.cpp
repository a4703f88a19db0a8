// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "cli/cli.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_grammar.hpp"
#include "cli/cli_help.hpp"
#include "cli/cli_suggest.hpp"
#include "keys/device_limits.hpp"
#include "protocol/utf8.hpp"

// CLI11 matches options, subcommands and positionals; everything it would do
// leniently (last value wins, a value taken even when it is the next option,
// hex and float numbers, "--opt=" swallowing the next argument) is checked
// here instead, so that a mistyped command line is refused rather than
// guessed at. CLI11 and these checks are both driven by the grammar tables.
namespace ostlink {
namespace {

using namespace cli_detail;

// ---- Tightening CLI11's rules ------------------------------------------------

const ArgSpec* find_long(const CommandSpec& command, std::string_view name) {
  // Names are compared with their leading dashes. Positionals are passed over, as their names are
  // labels and not something the user types.
  for (const auto& arg : command.args) {
    if (!arg.positional && arg.name == name) return &arg;
  }
  return nullptr;
}

// A separate value that looks like an option is the user forgetting the
// value, not a value: "--ssh-user --yes" must not pair an account "--yes".
// Negative numbers stay values, to be refused as numbers.
bool looks_like_option(std::string_view arg) {
  // A lone "-" is a value, and so is "-5"; "-x" and "--yes" are options. "--" counts as an option
  // too, so callers that give it a meaning of its own test for it first.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// An option the command does not have, with the nearest one it has.
CliExit unknown_option(const CommandSpec& command, std::string_view name) {
  // --help is declared through set_help_flag and not through the table, so it is added by hand.
  // Hidden options are left out so that a suggestion never reveals them.
  std::vector<std::string_view> names{"--help"};
  for (const auto& arg : command.args) {
    if (!arg.positional && !arg.hidden) names.push_back(arg.name);
  }
  std::string problem = fmt::format("unexpected argument '{}' found", shown(name));
  if (auto near = nearest_name(name, names)) problem += fmt::format("; did you mean {}?", *near);
  return usage_error(command, problem);
}

// Rewrites the arguments after the subcommand name so that CLI11 sees every
// value as its own argument, and refuses what CLI11 would get wrong: a flag
// given a value, an option whose value is missing or is another option, and
// more positionals than the command takes (CLI11 would hand them to the
// top level as if they named a subcommand).
std::variant<std::vector<std::string>, CliExit> prescan(const CommandSpec& command,
                                                        std::span<const std::string> args) {
  // The number of positionals the command declares is the limit that `seen` is held against below.
  const auto positionals = std::ranges::count_if(command.args, &ArgSpec::positional);
  std::ptrdiff_t seen = 0;
  std::vector<std::string> out;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is a separator. Whatever follows it, a second "--" included, is counted
    // as a positional even when it looks like an option.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      out.push_back(arg);
      continue;
    }
    if (only_positionals || !looks_like_option(arg)) {
      if (++seen > positionals) return unexpected_argument(command, arg);
      // CLI11 would read "++" as the end of the subcommand, not as a value.
      if (arg == "++" && !only_positionals) out.push_back("--");
      out.push_back(arg);
      continue;
    }
    // Without '=' eq is npos and substr returns the whole argument, so "--ttl" and "--ttl=60" both
    // look up "--ttl".
    const auto eq = arg.find('=');
    const ArgSpec* spec = arg.starts_with("--") ? find_long(command, arg.substr(0, eq)) : nullptr;
    if (spec == nullptr && arg.starts_with("--") && arg != "--help") {
      // Said here, before CLI11 could blame the value that follows instead.
      return unknown_option(command, arg.substr(0, eq));
    } else if (spec == nullptr) {
      out.push_back(arg);  // -h or a short option: CLI11 judges it
    } else if (spec->kind == Kind::Flag) {
      // Even "--yes=" with nothing after it is refused, since the '=' alone shows that a value was
      // meant.
      if (eq != std::string::npos) {
        return usage_error(command, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                shown(arg.substr(eq + 1)), spec->name));
      }
      out.push_back(arg);
    } else if (eq != std::string::npos) {
      // Splits at the first '=' only: "--opt=a=b" becomes "--opt" and "a=b". "--opt=" passes on an
      // empty string as the value, so the next argument is not taken in its place; check_value
      // decides whether empty will do.
      out.push_back(std::string(spec->name));
      out.push_back(arg.substr(eq + 1));
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      // Consuming the value here, with the extra ++i, keeps it from being counted as a positional
      // on the next round.
      out.push_back(arg);
      out.push_back(args[++i]);
    } else {
      // Reached when the option comes last or is followed by something that looks like an option,
      // "--" included.
      return usage_error(command, fmt::format("a value is required for '{}' but none was supplied",
                                              label(*spec)));
    }
  }
  return out;
}

// ---- Values ------------------------------------------------------------------

std::variant<uint64_t, std::string> parse_decimal(std::string_view text) {
  // The string alternative of the result is the reason for refusal, worded to go into a usage
  // error as it stands.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  // One leading plus is accepted, so "+5" is 5. A lone "+" is caught by the next check, and "-5"
  // or "++5" by the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::string("invalid digit found in string");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives exactly UINT64_MAX and passes; a final 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Returns the reason a value is refused, or nothing.
std::optional<std::string> check_value(const ArgSpec& arg, const std::string& value) {
  // Port and Seconds leave the switch for the shared number check below; the other kinds are
  // settled inside it.
  switch (arg.kind) {
    case Kind::Flag:
      return std::nullopt;
    case Kind::Text:
      if (protocol::is_valid_utf8(value)) return std::nullopt;
      return "invalid UTF-8 was detected in one or more arguments";
    // A path only has to be non-empty. It is not held to UTF-8, since file names may contain other
    // bytes.
    case Kind::Path:
      if (!value.empty()) return std::nullopt;
      return fmt::format("a value is required for '{}' but none was supplied", label(arg));
    case Kind::Duration:
      if (parse_duration(value)) return std::nullopt;
      return fmt::format("invalid value '{}' for '{}': give a number and a unit, h, d, w or y (e.g. 90d)",
                         shown(value), label(arg));
    case Kind::ValidFor:
      if (auto valid = keys::parse_valid_for(value); !valid) {
        return fmt::format("invalid value '{}' for '{}': {}; {}", shown(value), label(arg), valid.error(),
                           keys::kValidForForms);
      }
      return std::nullopt;
    case Kind::Port:
    case Kind::Seconds:
      break;
  }
  auto number = parse_decimal(value);
  std::string reason;
  if (auto* why = std::get_if<std::string>(&number)) {
    reason = *why;
    // All digits but beyond u64: for a port, say so in terms of its range.
    if (arg.kind == Kind::Port && why->starts_with("number too large")) {
      // The value is quoted from the text because it did not fit a number; a leading plus is
      // dropped so that this reads like the message for 65536 below.
      reason = fmt::format("{} is not in 0..=65535", value.substr(value.starts_with('+') ? 1 : 0));
    }
  } else if (arg.kind == Kind::Port && std::get<uint64_t>(number) > 65535) {
    reason = fmt::format("{} is not in 0..=65535", std::get<uint64_t>(number));
  } else {
    // A port from 0 to 65535 ends here, and so does any number of seconds that fits 64 bits, zero
    // included.
    return std::nullopt;
  }
  return fmt::format("invalid value '{}' for '{}': {}", shown(value), label(arg), reason);
}

using Values = std::map<std::string_view, std::string>;

// Leaves the member alone when the argument was not given, so the default from its struct stands.
// The explicit T(...) lets one helper fill fields of different types, as long as each can be made
// from a string.
template <class T>
void set(const Values& values, std::string_view name, T& member) {
  if (auto it = values.find(name); it != values.end()) member = T(it->second);
}

// Relies on judge having run check_value first: std::get throws std::bad_variant_access if the
// text is not a decimal number. Options read through here therefore need a kind that is checked as
// a number, Port or Seconds.
uint64_t number(const Values& values, std::string_view name, uint64_t fallback) {
  auto it = values.find(name);
  return it == values.end() ? fallback : std::get<uint64_t>(parse_decimal(it->second));
}

SshdChoice sshd_choice(const Values& values) {
  SshdChoice choice;
  // The cast to 16 bits keeps the value only up to 65535, the limit check_value sets for
  // Kind::Port. The fallback 0 is never used, as contains has already been tested.
  if (values.contains("--ssh-port")) choice.ssh_port = static_cast<uint16_t>(number(values, "--ssh-port", 0));
  set(values, "--sshd-config", choice.sshd_config);
  set(values, "--user", choice.user);
  // A flag is stored with an empty value, so its presence in the map is all that counts.
  choice.no_ssh_check = values.contains("--no-ssh-check");
  return choice;
}

void log_args(const Values& values, LogArgs& log) {
  log.no_log = values.contains("--no-log");
  set(values, "--log-source", log.source);
  // The timeout is always assigned, so the 2 given here overrides any default in LogArgs.
  log.timeout = number(values, "--log-timeout", 2);
}

// Turns checked values into the typed arguments of one command. The names are plain strings that
// must match the grammar tables: a misspelt one reads as "not given" and raises no error.
Cli build(const CommandSpec& command, const Values& values) {
  if (command.name == "serve") {
    ServeArgs serve;
    set(values, "--advertise-host", serve.advertise_host);
    if (values.contains("--ssh-port")) serve.ssh_port = static_cast<uint16_t>(number(values, "--ssh-port", 0));
    set(values, "--ssh-user", serve.ssh_user);
    set(values, "--ssh-fingerprint", serve.ssh_fingerprint);
    serve.ttl = number(values, "--ttl", 120);
    set(values, "--authorized-keys", serve.authorized_keys);
    serve.yes = values.contains("--yes");
    serve.print_code = values.contains("--print-code");
    serve.no_ssh_check = values.contains("--no-ssh-check");
    serve.public_ip = values.contains("--public-ip");
    set(values, "--code-output", serve.code_output);
    set(values, "--valid-for", serve.valid_for);
    set(values, "--from", serve.from);
    serve.restrict = values.contains("--restrict");
    set(values, "--user", serve.user);
    return Cli{serve};
  }
  if (command.name == "request") {
    RequestArgs request;
    set(values, "--code", request.code);
    set(values, "--code-file", request.code_file);
    set(values, "--public-key", request.public_key);
    set(values, "--device-name", request.device_name);
    return Cli{request};
  }
  // at() throws when CODE is absent, so this depends on the grammar marking it as required and on
  // judge refusing the command line before build is called.
  if (command.name == "inspect") return Cli{InspectArgs{values.at("CODE")}};
  if (command.name == "list") {
    ListArgs list;
    set(values, "--authorized-keys", list.authorized_keys);
    list.json = values.contains("--json");
    list.sshd = sshd_choice(values);
    log_args(values, list.log);
    return Cli{list};
  }
  if (command.name == "remove") {
    RemoveArgs remove;
    set(values, "SELECTOR", remove.selector);
    // The text becomes seconds here: "90d" is stored as 7776000.
    if (auto it = values.find("--unused-for"); it != values.end()) remove.unused_for = parse_duration(it->second);
    log_args(values, remove.log);
    remove.expired = values.contains("--expired");
    remove.yes = values.contains("--yes");
    remove.all = values.contains("--all");
    remove.force = values.contains("--force");
    set(values, "--authorized-keys", remove.authorized_keys);
    remove.sshd = sshd_choice(values);
    return Cli{remove};
  }
  // Whatever matched no name above is built as an exchange, so a new command needs its own branch
  // before this point.
  ExchangeArgs exchange;
  set(values, "--socket", exchange.socket);
  return Cli{exchange};
}

// ---- CLI11 -------------------------------------------------------------------

struct Grammar {
  CLI::App top{std::string(kAbout), "ostlink"};
  // The App pointers belong to `top`, and the ArgSpec keys below are addresses inside the grammar
  // tables. Lookups work only with references to those same table entries, never with copies.
  std::vector<std::pair<const CommandSpec*, CLI::App*>> commands;
  std::map<const ArgSpec*, CLI::Option*> options;
};

void declare(Grammar& g) {
  g.top.set_help_flag("-h,--help", "Print help");
  g.top.set_version_flag("-V,--version", fmt::format("ostlink {}", kVersion), "Print version");
  // Zero subcommands is allowed, so a bare "ostlink" parses and judge returns a default Cli for
  // it.
  g.top.require_subcommand(0, 1);
  // Leftovers are collected instead of making CLI11 throw, which lets judge word the error and
  // suggest a near name.
  g.top.allow_extras();
  for (const auto& command : kCommands) {
    CLI::App* sub = g.top.add_subcommand(std::string(command.name), std::string(command.about));
    sub->set_help_flag("-h,--help", "Print help");
    sub->allow_extras();
    // CLI11 leaves anything in the empty group out of its help.
    if (command.hidden) sub->group("");
    for (const auto& arg : command.args) {
      const std::string help(arg.help);
      CLI::Option* opt = arg.kind == Kind::Flag ? sub->add_flag(std::string(arg.name), help)
                                                : sub->add_option(std::string(arg.name), help);
      // Keeps every occurrence, so judge can see a repeated argument and refuse it; a policy that
      // picked one value would hide the repetition.
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (!arg.value_name.empty()) opt->type_name(std::string(arg.value_name));
      if (arg.hidden) opt->group("");
      g.options[&arg] = opt;
    }
    g.commands.emplace_back(&command, sub);
  }
}

// Also called from the exception handlers in parse_tokens, where parsing may have stopped before
// any subcommand was seen; kTop is the answer then.
const CommandSpec& selected(const Grammar& g) {
  const auto subs = g.top.get_subcommands();
  for (const auto& [spec, app] : g.commands) {
    if (!subs.empty() && subs.front() == app) return *spec;
  }
  return kTop;
}

// The order decides which mistake is reported: leftovers first, then repeats, bad values,
// conflicting arguments and last the missing ones. build runs only when all of these have passed.
std::variant<Cli, CliExit> judge(const Grammar& g, const CommandSpec& command) {
  if (const auto extras = g.top.remaining(); !extras.empty()) {
    const std::string& extra = extras.front();
    if (looks_like_option(extra)) return unexpected_argument(kTop, extra);
    std::vector<std::string_view> names;
    for (const auto& sub : kCommands) {
      if (!sub.hidden) names.push_back(sub.name);
    }
    names.push_back("help");
    std::string problem = fmt::format("unrecognized subcommand '{}'", shown(extra));
    if (auto near = nearest_name(extra, names)) problem += fmt::format("; did you mean {}?", *near);
    return usage_error(kTop, problem);
  }
  // kTop has an empty name. Past this line a subcommand was selected, so front() on the next one
  // has an element.
  if (command.name.empty()) return Cli{};
  const CLI::App* app = g.top.get_subcommands().front();
  // CLI11 keeps the "--" it honoured among the leftovers.
  for (const auto& extra : app->remaining()) {
    if (extra != "--") return unexpected_argument(command, extra);
  }
  for (const auto& arg : command.args) {
    if (g.options.at(&arg)->count() > 1) {
      return usage_error(command, fmt::format("the argument '{}' cannot be used multiple times", label(arg)));
    }
  }
  Values values;
  std::string missing;
  for (const auto& arg : command.args) {
    const CLI::Option* opt = g.options.at(&arg);
    // Missing arguments are gathered rather than reported at once, so one message can list them
    // all.
    if (opt->count() == 0) {
      if (arg.required) missing += fmt::format("\n  {}", label(arg));
      continue;
    }
    // Repeats were refused above, so front() is the only value there is.
    const std::string value = arg.kind == Kind::Flag ? std::string() : opt->results().front();
    if (auto why = check_value(arg, value)) return usage_error(command, *why);
    values.emplace(arg.name, value);
  }
  // one_of names arguments of which exactly one must be given. An empty first slot means the
  // command has no such group, and empty slots after it are skipped.
  if (!command.one_of[0].empty()) {
    std::vector<std::string_view> given;
    for (std::string_view name : command.one_of) {
      if (!name.empty() && values.contains(name)) given.push_back(name);
    }
    if (given.size() > 1) {
      return usage_error(command, fmt::format("the argument '{}' cannot be used with '{}'",
                                              label(*find_arg(command, given[0])),
                                              label(*find_arg(command, given[1]))));
    }
    // Inserted at the front, so the choice is listed ahead of the individually required arguments.
    if (given.empty()) missing.insert(0, "\n  " + one_of_label(command));
  }
  if (!missing.empty()) {
    return usage_error(command, "the following required arguments were not provided:" + missing);
  }
  return build(command, values);
}

std::variant<Cli, CliExit> parse_tokens(std::vector<std::string> tokens) {
  auto g = std::make_unique<Grammar>();
  declare(*g);
  // CLI11's vector overload of parse takes the arguments last one first.
  std::ranges::reverse(tokens);
  // CallForHelp and CallForVersion derive from ParseError, so their handlers must stay ahead of
  // the general one; otherwise a request for help would end as a usage error.
  try {
    g->top.parse(std::move(tokens));
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, help_text(selected(*g)), ""};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, fmt::format("ostlink {}\n", kVersion), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(selected(*g), e.what());
  }
  return judge(*g, selected(*g));
}

}  // namespace

std::optional<uint64_t> parse_duration(std::string_view text) {
  // The shortest valid form is one digit and a unit, such as "1h".
  if (text.size() < 2) return std::nullopt;
  uint64_t unit = 0;
  switch (text.back()) {
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    case 'y': unit = 365 * 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  // parse_decimal would accept the plus, so "+90d" has to be refused here.
  if (text.starts_with('+')) return std::nullopt;
  const auto number = parse_decimal(text);
  const auto* value = std::get_if<uint64_t>(&number);
  // More than a thousand years is no time any log covers.
  if (value == nullptr || *value == 0 || *value > uint64_t{1000} * 365 * 86400 / unit) return std::nullopt;
  // The limit was divided by the unit before the comparison, so "1000y" passes and "1001y" does
  // not. The product is at most 31536000000 and cannot overflow.
  return *value * unit;
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  // Drops the program name; an empty vector is accepted and gives no tokens.
  std::vector<std::string> tokens(args.begin() + (args.empty() ? 0 : 1), args.end());
  // The subcommand is the first argument that is not an option; the top
  // level takes no values, so nothing before it can be a value.
  const auto first = std::ranges::find_if(
      tokens, [](const std::string& t) { return t == "--" || !looks_like_option(t); });
  // Nothing but options, or nothing at all: there is no subcommand to prescan for, so CLI11 judges
  // the tokens as they are.
  if (first == tokens.end()) return parse_tokens(std::move(tokens));
  if (*first == "--") {
    // The top level takes no positionals; a lone trailing "--" is harmless.
    if (first + 1 != tokens.end()) return unexpected_argument(kTop, *(first + 1));
    return parse_tokens({tokens.begin(), first});
  }
  const std::vector<std::string> before(tokens.begin(), first);
  // A view into tokens, which must not be moved from while this is in use. The move for an unknown
  // command below is fine because that path returns without reading it.
  const std::span<const std::string> after(first + 1, tokens.end());
  if (*first == "help") {
    // Options ahead of "help" are judged first: "--version help" prints the version, and a bad
    // option is reported instead of being ignored.
    if (!before.empty()) {
      auto top = parse_tokens(before);
      if (std::holds_alternative<CliExit>(top)) return top;
    }
    return help_command(after);
  }
  const CommandSpec* command = find_command(*first);
  // An unknown name goes through CLI11 unchanged and comes back as a leftover, for which judge
  // suggests the nearest subcommand.
  if (command == nullptr) return parse_tokens(std::move(tokens));
  auto rest = prescan(*command, after);
  if (auto* exit = std::get_if<CliExit>(&rest)) return *exit;
  // Puts the command line together again with the options that stood before the subcommand, so a
  // leading -h or -V still takes effect in the one real parse.
  std::vector<std::string> normalised = before;
  normalised.push_back(*first);
  std::ranges::move(std::get<std::vector<std::string>>(rest), std::back_inserter(normalised));
  return parse_tokens(std::move(normalised));
}

}  // namespace ostlink
