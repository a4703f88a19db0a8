// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "cli/cli.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostlink {
namespace {

// Feeds argument lists to parse_cli() and checks what comes back: a Cli holding the chosen
// command's arguments, or a CliExit with a status and the text for stdout and stderr. parse() puts
// the program name in front, so the tables list just what a user types after it. Accepted lines
// are flattened by describe() into one string and compared whole, and refused ones are compared
// with the frame usage_error() builds. Version and help go through exit_of(), which expects a
// CliExit. The tests share no changing state, so their order does not matter.
std::variant<Cli, CliExit> parse(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"ostlink"};
  argv.insert(argv.end(), args);
  return parse_cli(argv);
}

// Prints an optional member for describe(): its value, or "-" when it is unset. A value that is
// itself "-" reads the same, so `--code -` and no --code both show as code=-.
template <class T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "-";
  // A path goes in as its raw bytes, which the row with /tmp/\xff relies on. The branch not taken
  // is never instantiated, so a path needs no fmt formatter here.
  if constexpr (std::is_same_v<T, std::filesystem::path>) return value->string();
  else return fmt::format("{}", *value);
}

// Every member of the parsed command line in one line, so a table row states
// the whole expected result.
std::string describe(const Cli& cli) {
  // A line without a subcommand parses to an empty optional, not to ServeArgs. This test must come
  // first, since every branch below dereferences the optional.
  if (!cli.command) return "none";
  if (auto* s = std::get_if<ServeArgs>(&*cli.command)) {
    // valid-for is the text as typed, so 525600m stays 525600m and is not turned into days or
    // seconds. Compare unused-for of remove below, which is a number of seconds.
    return fmt::format("serve host={} port={} user={} fp={} ttl={} keys={} yes={} print={} out={}",
                       opt(s->advertise_host), opt(s->ssh_port), opt(s->ssh_user),
                       opt(s->ssh_fingerprint), s->ttl, opt(s->authorized_keys), s->yes,
                       s->print_code, opt(s->code_output)) +
           // The limits only when asked for, so the other rows stay short.
           (s->valid_for ? " valid-for=" + *s->valid_for : "") + (s->from ? " from=" + *s->from : "") +
           (s->restrict ? " restrict" : "");
  }
  // Both sources of the code are printed, so a row shows which one was given and that the other
  // stayed unset.
  if (auto* r = std::get_if<RequestArgs>(&*cli.command)) {
    return fmt::format("request code={} file={} key={} name={}", opt(r->code), opt(r->code_file),
                       r->public_key.string(), r->device_name);
  }
  if (auto* i = std::get_if<InspectArgs>(&*cli.command)) return fmt::format("inspect code={}", i->code);
  // The log options sit in a member of their own, log, which RemoveArgs has too. The timeout is 2
  // when the line does not set it.
  if (auto* l = std::get_if<ListArgs>(&*cli.command)) {
    return fmt::format("list keys={} json={} no-log={} log={} timeout={}", opt(l->authorized_keys), l->json,
                       l->log.no_log, opt(l->log.source), l->log.timeout);
  }
  // The selector is a plain string, empty when --expired or --unused-for chooses the keys instead.
  // The log options are printed only together with unused-for, so a row without it says nothing
  // about them. The span is in seconds: 90d gives 90 * 86400 = 7776000, and 36h gives 36 * 3600 =
  // 129600.
  if (auto* r = std::get_if<RemoveArgs>(&*cli.command)) {
    return fmt::format("remove selector={} yes={} all={} force={} keys={}{}", r->selector, r->yes, r->all, r->force,
                       opt(r->authorized_keys),
                       r->unused_for ? fmt::format(" unused-for={} log={} timeout={}", *r->unused_for,
                                                   opt(r->log.source), r->log.timeout)
                                     : "") +
           (r->expired ? " expired" : "");
  }
  // The last alternative is taken without asking. std::get throws std::bad_variant_access for a
  // command that has no branch above, so a new command needs its own branch before this line.
  return fmt::format("exchange socket={}", std::get<ExchangeArgs>(*cli.command).socket.string());
}

// The frame around every usage error: the problem, the usage line of the command concerned and the
// pointer to --help, parted by blank lines and ended by one line feed. The problem may span lines
// itself, as the list of missing required arguments does.
std::string usage_error(std::string_view problem, std::string_view usage) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem, usage);
}

// Ends every refusal that happens after `serve` has been recognised. An error before that point
// shows top_usage instead.
constexpr std::string_view kServeUsage = "Usage: ostlink serve [OPTIONS]";
// What `serve` yields with no options: the optional members stay unset, the flags are false, and
// ttl alone has a value, 120. A changed default must be changed here and in the rows that spell
// the string out.
constexpr std::string_view kServeDefaults =
    "serve host=- port=- user=- fp=- ttl=120 keys=- yes=false print=false out=-";

// A command line that is valid yields exactly these members, defaults filled.
TEST(ParseCli, AcceptsValidCommandLines) {
  const struct {
    std::string_view why;
    // A braced list written straight into the table keeps its strings alive as long as the table
    // itself. Filling this member from a list made elsewhere would leave it pointing at strings
    // already destroyed.
    std::initializer_list<std::string> args;
    // Exactly what describe() returns. A new field in its format changes the expected text of
    // every row for that command.
    std::string_view expected;
  } cases[] = {
      {"no arguments runs serve with defaults later", {}, "none"},
      {"serve alone", {"serve"}, kServeDefaults},
      {"port zero is the parser's to accept", {"serve", "--ssh-port", "0"},
       "serve host=- port=0 user=- fp=- ttl=120 keys=- yes=false print=false out=-"},
      {"leading plus", {"serve", "--ssh-port", "+22"},
       "serve host=- port=22 user=- fp=- ttl=120 keys=- yes=false print=false out=-"},
      {"highest port, joined with =", {"serve", "--ssh-port=65535"},
       "serve host=- port=65535 user=- fp=- ttl=120 keys=- yes=false print=false out=-"},
      {"ttl zero", {"serve", "--ttl", "0"},
       "serve host=- port=- user=- fp=- ttl=0 keys=- yes=false print=false out=-"},
      {"ttl at the u64 limit", {"serve", "--ttl", "18446744073709551615"},
       "serve host=- port=- user=- fp=- ttl=18446744073709551615 keys=- yes=false print=false out=-"},
      {"hidden options work",
       {"serve", "--yes", "--code-output", "code.txt"},
       "serve host=- port=- user=- fp=- ttl=120 keys=- yes=true print=false out=code.txt"},
      {"every serve option, any order",
       {"serve", "--print-code", "--ssh-user=alice", "--advertise-host", "h.example", "--ssh-fingerprint",
        "SHA256:x", "--authorized-keys", "/k/a", "--ssh-port", "2222", "--ttl=30"},
       "serve host=h.example port=2222 user=alice fp=SHA256:x ttl=30 keys=/k/a yes=false print=true out=-"},
      {"value may start with '-' when joined", {"serve", "--ssh-user=-x"},
       "serve host=- port=- user=-x fp=- ttl=120 keys=- yes=false print=false out=-"},
      {"a path is raw bytes, not UTF-8", {"serve", "--authorized-keys", "/tmp/\xff"},
       "serve host=- port=- user=- fp=- ttl=120 keys=/tmp/\xff yes=false print=false out=-"},
      {"default device name", {"request", "--code", "OL4:X", "--public-key", "k.pub"},
       "request code=OL4:X file=- key=k.pub name=Ostrel prototype"},
      {"code from standard input", {"request", "--code", "-", "--public-key", "k.pub"},
       "request code=- file=- key=k.pub name=Ostrel prototype"},
      {"code from a file", {"request", "--code-file", "c.txt", "--public-key", "k.pub"},
       "request code=- file=c.txt key=k.pub name=Ostrel prototype"},
      {"empty text joined with =",
       {"request", "--public-key=k.pub", "--device-name=", "--code", "C"},
       "request code=C file=- key=k.pub name="},
      {"inspect code", {"inspect", "OL4:ABC"}, "inspect code=OL4:ABC"},
      {"code after -- may start with '-'", {"inspect", "--", "-X"}, "inspect code=-X"},
      {"a subcommand name is a code there", {"inspect", "serve"}, "inspect code=serve"},
      {"hidden exchange works", {"exchange", "--socket", "/tmp/d/exchange.sock"},
       "exchange socket=/tmp/d/exchange.sock"},
      {"every limit", {"serve", "--valid-for", "7d", "--from=192.0.2.0/24,!192.0.2.9", "--restrict"},
       "serve host=- port=- user=- fp=- ttl=120 keys=- yes=false print=false out=- valid-for=7d "
       "from=192.0.2.0/24,!192.0.2.9 restrict"},
      {"the shortest span", {"serve", "--valid-for=1s"},
       "serve host=- port=- user=- fp=- ttl=120 keys=- yes=false print=false out=- valid-for=1s"},
      {"a year in days", {"serve", "--valid-for", "365d"},
       "serve host=- port=- user=- fp=- ttl=120 keys=- yes=false print=false out=- valid-for=365d"},
      {"a year in minutes", {"serve", "--valid-for", "525600m"},
       "serve host=- port=- user=- fp=- ttl=120 keys=- yes=false print=false out=- valid-for=525600m"},
      {"remove the expired", {"remove", "--expired", "--yes"},
       "remove selector= yes=true all=false force=false keys=- expired"},
      {"list alone", {"list"}, "list keys=- json=false no-log=false log=- timeout=2"},
      {"list every option",
       {"list", "--json", "--authorized-keys=/k/a", "--no-log", "--log-source", "/var/log/x", "--log-timeout", "9"},
       "list keys=/k/a json=true no-log=true log=/var/log/x timeout=9"},
      {"remove keys unused for 90 days", {"remove", "--unused-for", "90d"},
       "remove selector= yes=false all=false force=false keys=- unused-for=7776000 log=- timeout=2"},
      {"remove unused for weeks, hours, years, from a log",
       {"remove", "--unused-for=2w", "--log-source", "/l", "--log-timeout", "5"},
       "remove selector= yes=false all=false force=false keys=- unused-for=1209600 log=/l timeout=5"},
      {"hours", {"remove", "--unused-for", "36h"},
       "remove selector= yes=false all=false force=false keys=- unused-for=129600 log=- timeout=2"},
      {"a year is 365 days", {"remove", "--unused-for", "1y"},
       "remove selector= yes=false all=false force=false keys=- unused-for=31536000 log=- timeout=2"},
      {"remove by name", {"remove", "Alice's iPhone"},
       "remove selector=Alice's iPhone yes=false all=false force=false keys=-"},
      {"remove every option, name after --",
       {"remove", "--yes", "--all", "--force", "--authorized-keys", "/k/a", "--", "-phone"},
       "remove selector=-phone yes=true all=true force=true keys=/k/a"},
  };
  for (const auto& c : cases) {
    // Adds the row's description to any failure below, since all rows share the same source lines.
    SCOPED_TRACE(c.why);
    const auto got = parse(c.args);
    // FAIL() returns from the test, so the std::get below is reached only with a Cli in hand. A
    // refused row therefore also ends the table; the status and both texts it prints show why the
    // line was refused.
    if (auto* exit = std::get_if<CliExit>(&got)) FAIL() << exit->status << exit->out << exit->err;
    EXPECT_EQ(describe(std::get<Cli>(got)), c.expected);
  }
}

// The whole shape of a usage error, as the user sees it.
TEST(ParseCli, UsageErrorShape) {
  // 65536 is the first number past the highest port; 65535 is accepted in the table above.
  const auto got = parse({"serve", "--ssh-port", "65536"});
  // Has to be an ASSERT: with a Cli inside, the std::get on the next line would throw.
  ASSERT_TRUE(std::holds_alternative<CliExit>(got));
  const auto& exit = std::get<CliExit>(got);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  // Written out in full instead of through usage_error(), so the frame which that helper gives the
  // table below is itself held to a literal text.
  EXPECT_EQ(exit.err,
            "error: invalid value '65536' for '--ssh-port <SSH_PORT>': 65536 is not in 0..=65535\n\n"
            "Usage: ostlink serve [OPTIONS]\n\nFor more information, try '--help'.\n");
}

// Every wrong command line ends with status 2, nothing on stdout, and names
// the problem and the usage of the command concerned.
TEST(ParseCli, RefusesWrongCommandLines) {
  constexpr std::string_view request_usage =
      "Usage: ostlink request [OPTIONS] <--code <CODE>|--code-file <CODE_FILE>> --public-key <PUBLIC_KEY>";
  constexpr std::string_view inspect_usage = "Usage: ostlink inspect <CODE>";
  constexpr std::string_view exchange_usage = "Usage: ostlink exchange --socket <SOCKET>";
  // Used when no subcommand was recognised: an unknown name, or an unknown option in front of one.
  constexpr std::string_view top_usage = "Usage: ostlink [COMMAND]";
  constexpr std::string_view remove_usage = "Usage: ostlink remove [OPTIONS] <SELECTOR|--unused-for <DURATION>|--expired>";
  // An empty path counts as no value, whether it is given apart or joined with =. Text options
  // differ: `--device-name=` is accepted above and gives an empty name.
  const std::string no_socket = "a value is required for '--socket <SOCKET>' but none was supplied";
  // The tail of every refusal of --valid-for. Its units are not those of --unused-for, which takes
  // h, d, w and y: 7y is refused here while 1y is fine there, and 90m is refused there while
  // 525600m is fine here.
  const std::string forms = "give a number and a unit, s, m, h, d or w (30m, 12h, 7d), at most 365d";
  // Many rows sit just past a limit: 18446744073709551616 is one more than a 64-bit unsigned
  // number holds, and 53w is 371 days against the 365 allowed. Where a number is out of range, the
  // message quotes the argument as typed and then the number without its plus sign, as in '+65536'
  // and 65536.
  const struct {
    std::string_view why;
    std::initializer_list<std::string> args;
    // An owning string, because the --valid-for rows join their text with `forms` at run time; a
    // string_view would outlive the joined temporary.
    std::string problem;
    // The usage of the command at fault, so a row also proves which command the parser had settled
    // on when it refused the line.
    std::string_view usage;
  } cases[] = {
      {"remove without a selector", {"remove", "--yes"},
       "the following required arguments were not provided:\n  <SELECTOR|--unused-for <DURATION>|--expired>", remove_usage},
      {"remove by selector and unused", {"remove", "x", "--unused-for", "9d"},
       "the argument '<SELECTOR>' cannot be used with '--unused-for <DURATION>'", remove_usage},
      {"a duration without a unit", {"remove", "--unused-for", "90"},
       "invalid value '90' for '--unused-for <DURATION>': give a number and a unit, h, d, w or y (e.g. 90d)",
       remove_usage},
      {"a duration of nothing", {"remove", "--unused-for", "0d"},
       "invalid value '0d' for '--unused-for <DURATION>': give a number and a unit, h, d, w or y (e.g. 90d)",
       remove_usage},
      {"a duration in minutes", {"remove", "--unused-for", "90m"},
       "invalid value '90m' for '--unused-for <DURATION>': give a number and a unit, h, d, w or y (e.g. 90d)",
       remove_usage},
      {"a duration past any log", {"remove", "--unused-for", "99999999999999d"},
       "invalid value '99999999999999d' for '--unused-for <DURATION>': give a number and a unit, h, d, w or y "
       "(e.g. 90d)",
       remove_usage},
      {"remove with a selector and --expired", {"remove", "a", "--expired"},
       "the argument '<SELECTOR>' cannot be used with '--expired'", remove_usage},
      {"remove the unused and the expired at once", {"remove", "--expired", "--unused-for", "9d"},
       "the argument '--unused-for <DURATION>' cannot be used with '--expired'", remove_usage},
      {"remove with two selectors", {"remove", "a", "b"}, "unexpected argument 'b' found", remove_usage},
      {"list takes no selector", {"list", "a"}, "unexpected argument 'a' found", "Usage: ostlink list [OPTIONS]"},
      {"port above range", {"serve", "--ssh-port", "+65536"},
       "invalid value '+65536' for '--ssh-port <SSH_PORT>': 65536 is not in 0..=65535", kServeUsage},
      {"port far above range", {"serve", "--ssh-port", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--ssh-port <SSH_PORT>': "
       "99999999999999999999 is not in 0..=65535",
       kServeUsage},
      {"negative ttl", {"serve", "--ttl", "-1"},
       "invalid value '-1' for '--ttl <TTL>': invalid digit found in string", kServeUsage},
      {"ttl overflow", {"serve", "--ttl", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--ttl <TTL>': number too large to fit in target type",
       kServeUsage},
      {"hex is not decimal", {"serve", "--ttl", "0x10"},
       "invalid value '0x10' for '--ttl <TTL>': invalid digit found in string", kServeUsage},
      {"float", {"serve", "--ssh-port", "22.0"},
       "invalid value '22.0' for '--ssh-port <SSH_PORT>': invalid digit found in string", kServeUsage},
      {"empty number", {"serve", "--ttl="},
       "invalid value '' for '--ttl <TTL>': cannot parse integer from empty string", kServeUsage},
      // A duration is a number and one unit, at least a second and at most
      // a year; every refusal names the accepted forms.
      {"duration without a unit", {"serve", "--valid-for", "7"},
       std::string("invalid value '7' for '--valid-for <DURATION>': the number has no unit; ") + forms, kServeUsage},
      {"duration of an unknown unit", {"serve", "--valid-for", "7y"},
       std::string("invalid value '7y' for '--valid-for <DURATION>': 'y' is not a unit; ") + forms, kServeUsage},
      {"duration of two units", {"serve", "--valid-for", "1h30m"},
       std::string("invalid value '1h30m' for '--valid-for <DURATION>': 'h30m' is not a unit; ") + forms,
       kServeUsage},
      {"duration in capitals", {"serve", "--valid-for", "7D"},
       std::string("invalid value '7D' for '--valid-for <DURATION>': 'D' is not a unit; ") + forms, kServeUsage},
      {"duration of nothing", {"serve", "--valid-for", "0s"},
       std::string("invalid value '0s' for '--valid-for <DURATION>': a key valid for no time at all would never "
                   "work; ") + forms,
       kServeUsage},
      {"duration past a year", {"serve", "--valid-for", "53w"},
       std::string("invalid value '53w' for '--valid-for <DURATION>': that is longer than 365 days; ") + forms,
       kServeUsage},
      {"duration far past a year", {"serve", "--valid-for", "99999999999999999999999d"},
       std::string("invalid value '99999999999999999999999d' for '--valid-for <DURATION>': that is longer than "
                   "365 days; ") + forms,
       kServeUsage},
      {"negative duration", {"serve", "--valid-for=-1d"},
       std::string("invalid value '-1d' for '--valid-for <DURATION>': it does not start with a number; ") + forms,
       kServeUsage},
      {"duration with a space", {"serve", "--valid-for", "7 d"},
       std::string("invalid value '7 d' for '--valid-for <DURATION>': ' d' is not a unit; ") + forms, kServeUsage},
      {"empty duration", {"serve", "--valid-for="},
       std::string("invalid value '' for '--valid-for <DURATION>': no duration given; ") + forms, kServeUsage},
      {"flag twice", {"serve", "--yes", "--yes"}, "the argument '--yes' cannot be used multiple times",
       kServeUsage},
      {"option twice, last would win", {"serve", "--ttl", "1", "--ttl=2"},
       "the argument '--ttl <TTL>' cannot be used multiple times", kServeUsage},
      {"flag given a value", {"serve", "--print-code=no"},
       "unexpected value 'no' for '--print-code' found; no more were expected", kServeUsage},
      {"value missing at the end", {"serve", "--ssh-user"},
       "a value is required for '--ssh-user <SSH_USER>' but none was supplied", kServeUsage},
      {"next option taken for the value", {"serve", "--authorized-keys", "--yes"},
       "a value is required for '--authorized-keys <AUTHORIZED_KEYS>' but none was supplied", kServeUsage},
      {"unknown option", {"serve", "--bogus"}, "unexpected argument '--bogus' found", kServeUsage},
      {"version is top-level only", {"serve", "-V"}, "unexpected argument '-V' found", kServeUsage},
      {"stray positional", {"serve", "request"}, "unexpected argument 'request' found", kServeUsage},
      {"positional after --", {"serve", "--", "x"}, "unexpected argument 'x' found", kServeUsage},
      {"invalid UTF-8 in text", {"serve", "--ssh-user", "al\xffice"},
       "invalid UTF-8 was detected in one or more arguments", kServeUsage},
      {"empty socket", {"exchange", "--socket", ""}, no_socket, exchange_usage},
      {"empty socket joined", {"exchange", "--socket="}, no_socket, exchange_usage},
      {"empty path for serve", {"serve", "--code-output", ""},
       "a value is required for '--code-output <CODE_OUTPUT>' but none was supplied", kServeUsage},
      {"missing required options", {"request", "--device-name", "d"},
       "the following required arguments were not provided:\n  <--code <CODE>|--code-file <CODE_FILE>>\n"
       "  --public-key <PUBLIC_KEY>",
       request_usage},
      {"code given twice over", {"request", "--code", "C", "--code-file", "c.txt", "--public-key", "k"},
       "the argument '--code <CODE>' cannot be used with '--code-file <CODE_FILE>'", request_usage},
      {"inspect without code", {"inspect"},
       "the following required arguments were not provided:\n  <CODE>", inspect_usage},
      {"inspect with an option-like code", {"inspect", "-X"}, "unexpected argument '-X' found",
       inspect_usage},
      {"two codes", {"inspect", "A", "--", "B"}, "unexpected argument 'B' found", inspect_usage},
      {"unknown subcommand", {"bogus"}, "unrecognized subcommand 'bogus'", top_usage},
      {"no abbreviations", {"ser"}, "unrecognized subcommand 'ser'", top_usage},
      {"names are case-sensitive", {"Serve"}, "unrecognized subcommand 'Serve'; did you mean serve?", top_usage},
      // A typo names the nearest subcommand or option; a word far from all
      // of them names none.
      {"swapped letters in a subcommand", {"sevre"}, "unrecognized subcommand 'sevre'; did you mean serve?",
       top_usage},
      {"a letter missing in a subcommand", {"reqest"}, "unrecognized subcommand 'reqest'; did you mean request?",
       top_usage},
      {"a hidden subcommand is not suggested", {"exchang"}, "unrecognized subcommand 'exchang'", top_usage},
      {"misspelt option, blamed instead of its value", {"serve", "--tll", "60"},
       "unexpected argument '--tll' found; did you mean --ttl?", kServeUsage},
      {"misspelt option joined to its value", {"serve", "--ssh-prot=22"},
       "unexpected argument '--ssh-prot' found; did you mean --ssh-port?", kServeUsage},
      {"misspelt option of remove", {"remove", "x", "--froce"},
       "unexpected argument '--froce' found; did you mean --force?", remove_usage},
      {"a hidden option is not suggested", {"serve", "--yez"}, "unexpected argument '--yez' found", kServeUsage},
      {"unknown top-level option", {"--bogus", "serve"}, "unexpected argument '--bogus' found", top_usage},
      {"help of an unknown command", {"help", "bogus"}, "unrecognized subcommand 'bogus'",
       "Usage: ostlink help [COMMAND]..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse(c.args);
    // The text after << is evaluated only when the assertion fails, that is when got holds a Cli,
    // so the std::get<Cli> in it cannot throw. It shows what a wrongly accepted line was parsed
    // into.
    ASSERT_TRUE(std::holds_alternative<CliExit>(got)) << describe(std::get<Cli>(got));
    const auto& exit = std::get<CliExit>(got);
    // The same status for every kind of mistake, from a bad value to an unknown subcommand.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    // Compares the whole text, so an unexpected suggestion such as "did you mean" fails the rows
    // that must have none.
    EXPECT_EQ(exit.err, usage_error(c.problem, c.usage));
  }
}

// Runs a command line that must end in a CliExit and returns it. The check is an EXPECT because
// the ASSERT macros return without a value, which a function with a result does not allow.
CliExit exit_of(std::initializer_list<std::string> args) {
  auto got = parse(args);
  EXPECT_TRUE(std::holds_alternative<CliExit>(got));
  // After a failed check the caller still gets something to compare. Status -1 matches none of the
  // expected statuses, so the caller's own checks fail as well instead of std::get throwing.
  return std::holds_alternative<CliExit>(got) ? std::get<CliExit>(got) : CliExit{-1, "", ""};
}

// Version goes to stdout with status 0, from the top level only.
TEST(ParseCli, PrintsVersion) {
  // Both spellings stand alone here. After a subcommand -V is an unexpected argument, as the row
  // "version is top-level only" shows.
  for (const auto& flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const auto exit = exit_of({flag});
    EXPECT_EQ(exit.status, 0);
    // A literal, so it has to be changed together with the program's version.
    EXPECT_EQ(exit.out, "ostlink 0.1.3\n");
    EXPECT_EQ(exit.err, "");
  }
}

// The top-level help is the user's map of the program: exact text, and the
// hidden relay command is not in it.
TEST(ParseCli, TopLevelHelp) {
  // Holds the column alignment and the blank lines too. A new visible subcommand, or a reworded
  // summary, needs the same change here.
  const std::string expected =
      "Direct, QR-based SSH public-key enrollment prototype for Ostrel\n"
      "\n"
      "Usage: ostlink [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  serve    Prepare a one-shot SSH pairing credential and display its QR code\n"
      "  request  Development client: submit a public key using a copied pairing code\n"
      "  inspect  Decode and print a copied pairing code\n"
      "  list     List the keys in authorized_keys and the devices ostlink enrolled\n"
      "  remove   Remove a key from authorized_keys by fingerprint or device name\n"
      "  help     Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Without a command, ostlink runs serve.\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  // Only the first list names its type. The element type of the range is deduced from it, and a
  // bare {"-h"} could not supply one.
  for (const auto& args : {std::initializer_list<std::string>{"--help"}, {"-h"}, {"help"}}) {
    // Each list holds exactly one argument, so the first one names the whole case.
    SCOPED_TRACE(*args.begin());
    const auto exit = exit_of(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, expected);
    EXPECT_EQ(exit.err, "");
  }
}

// Subcommand help lists the visible options in order with value names and
// defaults, leaves the hidden ones out, and is the same through `help NAME`.
TEST(ParseCli, SubcommandHelp) {
  const struct {
    std::string_view why;
    std::string name;
    // Texts that must appear in this order, though other text may stand between them. This leaves
    // the wording of most help texts free to change without touching the test.
    std::vector<std::string_view> in_order;
    // Texts that must appear nowhere in the output: hidden options, and --version, which belongs
    // to the top level.
    std::vector<std::string_view> absent;
  } cases[] = {
      {"serve",
       "serve",
       {"Usage: ostlink serve [OPTIONS]", "--advertise-host <ADVERTISE_HOST>", "--ssh-port <SSH_PORT>",
        "Port of the existing SSH service to advertise, 1 to 65535.", "--ssh-user <SSH_USER>",
        "--ssh-fingerprint <SSH_FINGERPRINT>", "--ttl <TTL>", "[default: 120]",
        "--authorized-keys <AUTHORIZED_KEYS>", "--print-code", "-h, --help"},
       {"--yes", "--code-output", "--version"}},
      {"request",
       "request",
       {"--code <CODE>", "Pairing code from the host, in 'single quotes'; - reads stdin", "--code-file <CODE_FILE>",
        "--public-key <PUBLIC_KEY>",
        "--device-name <DEVICE_NAME>", "[default: Ostrel prototype]", "-h, --help"},
       {"--version"}},
      {"inspect", "inspect", {"Usage: ostlink inspect <CODE>", "Arguments:", "<CODE>", "-h, --help"}, {}},
      {"hidden command still has help",
       "exchange",
       {"Relay a forced SSH command to the local approval process", "--socket <SOCKET>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The exchange row gets its help this way although the top-level help does not list the
    // command.
    const auto exit = exit_of({c.name, "--help"});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    // Where the next search starts. It moves past each text found, so a text that occurs only
    // before its predecessor counts as missing: "[default: 120]" has to come after "--ttl <TTL>".
    std::size_t at = 0;
    for (auto text : c.in_order) {
      const auto found = exit.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " (in order) in:\n" << exit.out;
      // On a miss the position stays put, so the remaining texts are still looked for from the
      // last good place and one missing text does not bring down those after it.
      if (found != std::string::npos) at = found + text.size();
    }
    // Searched from the start of the output, not from the position the loop above reached.
    for (auto text : c.absent) EXPECT_EQ(exit.out.find(text), std::string::npos) << text;
    // All three ways of asking must give the same bytes, so the detailed checks need to run on one
    // of them only.
    EXPECT_EQ(exit_of({"help", c.name}).out, exit.out);
    EXPECT_EQ(exit_of({c.name, "-h"}).out, exit.out);
    // Not a terminal here: 80 columns, help texts wrapped at spaces. Only the
    // usage line, which is one command to copy, may be longer.
    for (std::string_view rest = exit.out; !rest.empty();) {
      // Without a further line feed, find gives npos and substr takes all that is left.
      const auto line = rest.substr(0, rest.find('\n'));
      // The extra 1 steps over the line feed, and also moves the loop on past an empty line. The
      // min is for a last line without a line feed: with "cd" left, the line is 2 long and min(2,
      // 3) removes 2, where removing 3 would be undefined.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (!line.starts_with("Usage: ")) {
        // size() counts bytes, which equals columns as long as the help text is plain ASCII.
        EXPECT_LE(line.size(), 80u) << line;
      }
    }
  }
}

}  // namespace
}  // namespace ostlink
