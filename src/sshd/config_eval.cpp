// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/config_eval.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "sshd/config_parser.hpp"

namespace ostlink::sshd {
namespace {

using keys::SshdRelease;

// The kind decides which words `normalise` accepts and where `step` puts them: an Accumulate
// setting is appended to the ports or listen addresses, the others go into the `values` map, where
// the first one met stays.
enum class Kind { Flag, Integer, One, List, Command, AuthOptions, Accumulate };

struct Keyword {
  std::string_view name;
  // Key in the `values` map. Both spellings of the accepted algorithms share one, so whichever
  // comes first in the configuration wins. Each key used here must also be the `name` of a row,
  // because `evaluate_sshd_config` looks the stored keys up again.
  std::string_view stored_as;
  Kind kind;
  bool in_match;  // allowed inside a Match block
  // A known release older than this makes `step` refuse the whole configuration.
  SshdRelease since;
};

// The settings the view needs, and the release each came in with.
constexpr std::array<Keyword, 15> kKeywords = {{
    {"authorizedkeysfile", "authorizedkeysfile", Kind::List, true, {}},
    {"authorizedkeyscommand", "authorizedkeyscommand", Kind::Command, true, {}},
    {"authorizedkeyscommanduser", "authorizedkeyscommanduser", Kind::One, true, {}},
    {"trustedusercakeys", "trustedusercakeys", Kind::One, true, {}},
    {"revokedkeys", "revokedkeys", Kind::One, true, {}},
    {"pubkeyauthentication", "pubkeyauthentication", Kind::Flag, true, {}},
    {"pubkeyacceptedkeytypes", "pubkeyacceptedalgorithms", Kind::One, true, {}},
    {"pubkeyacceptedalgorithms", "pubkeyacceptedalgorithms", Kind::One, true, {8, 5}},
    {"requiredrsasize", "requiredrsasize", Kind::Integer, true, {9, 1}},
    {"pubkeyauthoptions", "pubkeyauthoptions", Kind::AuthOptions, true, {8, 2}},
    {"maxauthtries", "maxauthtries", Kind::Integer, true, {}},
    {"usedns", "usedns", Kind::Flag, false, {}},
    {"strictmodes", "strictmodes", Kind::Flag, false, {}},
    {"port", "port", Kind::Accumulate, false, {}},
    {"listenaddress", "listenaddress", Kind::Accumulate, false, {}},
}};

// The main file is depth 0, so a file at depth 16 is still read and one at 17 is an error.
constexpr int kMostIncludeDepth = 16;
// Several Include lines at each of those depths multiply: sshd would spin on
// such a file, we give up on it.
constexpr int kMostFileReadings = 4096;
constexpr std::string_view kSystemDir = "/etc/ssh";

// Sizes are compared first, which also keeps `strncasecmp` inside both views: they need not end in
// a NUL.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The comparison is exact, so the keyword must come in lower case. Null means the view has no use
// for the setting.
const Keyword* find_keyword(std::string_view name) {
  for (const auto& k : kKeywords) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// The value as sshd holds it, in the words `sshd -T` prints it; an error
// text where sshd refuses it.
Result<std::vector<std::string>> normalise(const Keyword& k, const ConfigLine& line) {
  // Each kind that succeeds returns at least one word; `step` and `evaluate_sshd_config` call
  // `front()` on the result without checking.
  const auto& a = line.args;
  const auto refuse = [&](std::string_view why) { return message_error(std::string(why)); };
  switch (k.kind) {
    case Kind::Flag:
      if (a.size() != 1) return refuse("takes yes or no");
      if (same(a[0], "yes")) return std::vector<std::string>{"yes"};
      if (same(a[0], "no")) return std::vector<std::string>{"no"};
      return refuse("unsupported option \"" + a[0] + "\"");
    case Kind::Integer: {
      // Nine digits at most fit any `long`, so `std::stol` below cannot throw. The round trip
      // through a number drops leading zeros: "007" is stored as "7".
      if (a.size() != 1 || a[0].empty() || a[0].size() > 9 ||
          !std::all_of(a[0].begin(), a[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse("takes a number");
      }
      return std::vector<std::string>{std::to_string(std::stol(a[0]))};
    }
    case Kind::One:
      if (a.size() != 1 || a[0].empty()) return refuse("takes one argument");
      return a;
    case Kind::List:
      if (a.empty() || std::any_of(a.begin(), a.end(), [](const std::string& s) { return s.empty(); })) {
        return refuse("empty argument");
      }
      return a;
    case Kind::Command: {
      // Taken from the raw rest of the line, not from the split words, so quotes and spacing
      // inside the command survive. On a blank rest the search gives `npos`, which `std::min`
      // turns into the size: the text is then empty and refused below.
      const std::string text = line.rest.substr(std::min(line.rest.size(), line.rest.find_first_not_of(" \t\r\n")));
      if (!text.starts_with('/') && !same(text, "none")) return refuse("must be an absolute path");
      return std::vector<std::string>{text};
    }
    case Kind::AuthOptions: {
      bool touch = false, verify = false;
      for (const auto& o : a) {
        if (same(o, "touch-required")) touch = true;
        else if (same(o, "verify-required")) verify = true;
        else if (!same(o, "none")) return refuse("unsupported option " + o);
      }
      // Order and repeats in the file do not matter: "verify-required none touch-required" gives
      // touch-required, verify-required. A "none" beside other options does not clear them, and no
      // argument at all counts as "none".
      std::vector<std::string> out;
      if (touch) out.emplace_back("touch-required");
      if (verify) out.emplace_back("verify-required");
      if (out.empty()) out.emplace_back("none");
      return out;
    }
    case Kind::Accumulate:
      if (a.size() != 1 || a[0].empty()) return refuse("takes one argument");
      return a;
  }
  return a;
}

// Held per file: `run` takes them by value, so a Match inside an included file changes that file's
// flags and leaves the including file's alone.
struct Flags {
  bool match_only = false;  // until this file's first Match, only Match blocks count
  bool never_match = false; // included from a Match block that does not apply
};

// One object does both readings. The parsed files and glob results are kept between them, so both
// judge the same text even if a file changes on disk meanwhile.
class Evaluation {
 public:
  Evaluation(ConfigReader& reader, SshdRelease release, std::vector<std::string>& warnings)
      : reader_(reader), release_(release), warnings_(warnings) {}

  // One reading of the whole configuration: without facts sshd's first one,
  // with them the one for the connection.
  Result<void> read(const std::filesystem::path& config, const MatchFacts* facts, SshdSettings& out,
                    const std::vector<std::string>& command_line) {
    facts_ = facts;
    out_ = &out;
    readings_ = 0;
    // Options go in before the file and the first value stays, so -o beats the file's global
    // lines. They are left out of the second reading, whose values replace the global ones.
    if (!facts) {
      for (const auto& option : command_line) {
        if (auto r = command_line_option(option); !r) {
          return message_error("command-line -o " + option + ": " + r.error().text());
        }
      }
    }
    // The first reading starts active, so global lines count from the top. The second starts
    // inactive with `match_only` set, so nothing is taken until a Match applies.
    bool active = facts == nullptr;
    return run(config, Flags{facts != nullptr, false}, active, 0);
  }

  bool matches_host() const { return matches_host_; }

 private:
  // sshd reads each -o as a line of its own, before the file, and refuses
  // Match and Include there.
  Result<void> command_line_option(const std::string& option) {
    auto lines = parse_sshd_config(option, release_);
    if (!lines) return std::unexpected(lines.error());
    Flags flags;
    bool active = true;
    for (const auto& line : *lines) {
      if (line.keyword == "match" || line.keyword == "include") {
        return message_error("not supported on the command line");
      }
      if (auto r = step(line, flags, active, 0); !r) return r;
    }
    return {};
  }

  // The pointer stays good while nested Includes add more files, because inserting into a
  // `std::map` moves no entries; `run` relies on this as it walks the lines.
  Result<const std::vector<ConfigLine>*> load(const std::filesystem::path& path) {
    auto it = files_.find(path);
    if (it == files_.end()) {
      auto bytes = reader_.read(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto lines = parse_sshd_config(*bytes, release_);
      if (!lines) return message_error(fmt::format("{} {}", path.string(), lines.error().text()));
      it = files_.emplace(path, std::move(*lines)).first;
    }
    return &it->second;
  }

  Result<void> run(const std::filesystem::path& path, Flags flags, bool& active, int depth) {
    if (depth > kMostIncludeDepth) return message_error("too many nested Include files at " + path.string());
    // Counts each visit, also when the file comes from the cache, since it is the repeated walking
    // that multiplies.
    if (++readings_ > kMostFileReadings) return message_error("too many Include files at " + path.string());
    auto lines = load(path);
    if (!lines) return std::unexpected(lines.error());
    for (const ConfigLine& line : **lines) {
      auto done = step(line, flags, active, depth);
      // Each including file puts its own place in front, so an error in a nested file reads as a
      // trail from the main file down to the line.
      if (!done) return message_error(fmt::format("{} line {}: {}", path.string(), line.number, done.error().text()));
    }
    return {};
  }

  Result<void> step(const ConfigLine& line, Flags& flags, bool& active, int depth) {
    if (line.keyword == "match") {
      const bool argv_match = release_.known() && release_.at_least(10, 0);
      // From 10.0 the words the parser already split are used; for an older or unknown release the
      // raw rest of the line is split here.
      auto words = argv_match ? std::optional(line.args) : split_words(line.rest);
      if (!words) return message_error("invalid quotes");
      for (const auto& word : *words) {
        if (same(word, "host") || same(word.substr(0, 5), "host=")) matches_host_ = true;
      }
      // A block that can never apply still has its criteria checked, so a bad condition there
      // refuses the configuration too.
      const int r = match_criteria(*words, flags.never_match ? nullptr : facts_, warnings_);
      if (r < 0) return message_error("Bad Match condition");
      // Replaced, not combined with the old value: a Match line ends the block before it.
      active = !flags.never_match && r == 1;
      flags.match_only = false;
      return {};
    }
    if (line.keyword == "include") return include(line, flags, active, depth);
    const Keyword* k = find_keyword(line.keyword);
    if (!k) return {};  // a setting the view does not need
    if (release_.known() && !release_.at_least(k->since.major, k->since.minor)) {
      return message_error("Bad configuration option: " + line.keyword + " (not known to " + release_.text() + ")");
    }
    // In the first reading only a Match block can make lines inactive, so a global-only setting
    // here is misplaced. In the second, the lines before the first Match are inactive as well, so
    // it is just skipped.
    if (!active && !k->in_match) {
      if (!facts_) return message_error("Directive '" + line.keyword + "' is not allowed within a Match block");
      return {};
    }
    // Checked before `active` is looked at: a bad value refuses the configuration even in a block
    // that does not apply.
    auto value = normalise(*k, line);
    if (!value) return std::unexpected(value.error());
    if (!active) return {};
    if (k->kind == Kind::Accumulate) {
      // Collected in the first reading only; the second would add each port and address again.
      if (!facts_) (k->name == "port" ? out_->ports : out_->listen_addresses).push_back(value->front());
      return {};
    }
    // `try_emplace` keeps the first value: after "MaxAuthTries 3", a later "MaxAuthTries 6" in the
    // same reading changes nothing.
    out_->values.try_emplace(std::string(k->stored_as), std::move(*value));
    return {};
  }

  Result<void> include(const ConfigLine& line, const Flags& flags, bool& active, int depth) {
    if (release_.known() && !release_.at_least(8, 2)) return message_error("Bad configuration option: include");
    if (line.args.empty()) return message_error("Include missing filename argument");
    for (const auto& arg : line.args) {
      if (arg.empty()) return message_error("Include: empty argument");
      const bool anchored = arg.starts_with('/') || arg.starts_with('~');
      const std::string selector = anchored ? arg : std::string(kSystemDir) + "/" + arg;
      // The iterator is used across the nested `run` calls, which may add globs of their own;
      // `std::map` keeps it valid. A pattern without matches includes nothing and is no error.
      auto found = globs_.find(selector);
      if (found == globs_.end()) found = globs_.emplace(selector, reader_.glob(selector)).first;
      const bool outer = active;
      // Inactive has two causes. Before the first Match of the second reading, `match_only` is
      // passed on and the file's own Match blocks may still apply. Inside a block that does not
      // apply, `never_match` is set and they cannot, at whatever depth.
      const Flags inner{flags.match_only, !flags.match_only && !outer};
      for (const auto& file : found->second) {
        auto r = run(file, inner, active, depth + 1);
        if (!r) return r;
        // A Match block ends with the included file: the next file, and the lines after the
        // Include, go on in the state the Include line had.
        active = outer;
      }
    }
    return {};
  }

  ConfigReader& reader_;
  SshdRelease release_;
  std::vector<std::string>& warnings_;
  // Null during the first reading; `step` tells the two readings apart by this.
  const MatchFacts* facts_ = nullptr;
  SshdSettings* out_ = nullptr;
  int readings_ = 0;
  // Not reset by `read`: set once either reading meets a Host criterion, whether or not its block
  // applies.
  bool matches_host_ = false;
  std::map<std::filesystem::path, std::vector<ConfigLine>> files_;
  std::map<std::string, std::vector<std::filesystem::path>> globs_;
};

}  // namespace

// Reads the configuration twice and lays the second result over the first. With "MaxAuthTries 4"
// at the top and "MaxAuthTries 2" in a Match block that applies, the first reading holds 4, the
// second skips that line and holds 2, and the result is 2. An error in either reading fails the
// whole evaluation.
Result<EvaluatedConfig> evaluate_sshd_config(const std::filesystem::path& config, ConfigReader& reader,
                                             const MatchFacts& facts, SshdRelease release,
                                             const std::vector<std::string>& command_line) {
  EvaluatedConfig result;
  Evaluation evaluation(reader, release, result.warnings);
  SshdSettings global;
  if (auto r = evaluation.read(config, nullptr, global, command_line); !r) return std::unexpected(r.error());
  // sshd checks this of its global settings once, before any connection.
  const auto command = global.values.find("authorizedkeyscommand");
  // Looks at the first reading only, which includes the -o options; a command that only an
  // applying Match block sets in the second reading is not held to this.
  if (command != global.values.end() && !same(command->second.front(), "none") &&
      !global.values.contains("authorizedkeyscommanduser")) {
    return message_error(config.string() + ": AuthorizedKeysCommand set without AuthorizedKeysCommandUser");
  }
  // Warnings of the first reading come again in the second.
  result.warnings.clear();
  SshdSettings matched;
  if (auto r = evaluation.read(config, &facts, matched, command_line); !r) return std::unexpected(r.error());
  result.matches_host = evaluation.matches_host();
  // What a Match block sets overrides what the file sets outside them.
  result.settings = std::move(global);
  // Only settings a Match block may hold are taken from the second reading:
  // a global one met there (under `Match all`, through an Include) is not
  // copied over by sshd either.
  for (auto& [keyword, value] : matched.values) {
    const Keyword* k = find_keyword(keyword);
    if (k && k->in_match) result.settings.values[keyword] = std::move(value);
  }
  return result;
}

}  // namespace ostlink::sshd
