// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/config_eval.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sshd/view_from_settings.hpp"

namespace ostlink::sshd {
namespace {

using Words = std::vector<std::string>;

class MemoryReader final : public ConfigReader {
 public:
  explicit MemoryReader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<std::string> read(const std::filesystem::path& path) override {
    const auto it = files_.find(path.string());
    if (it == files_.end()) return message_error("cannot read " + path.string());
    return it->second;
  }
  std::vector<std::filesystem::path> glob(const std::string& pattern) override {
    std::vector<std::filesystem::path> found;
    for (const auto& [name, text] : files_) {
      if (pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1)) : name == pattern) {
        found.emplace_back(name);
      }
    }
    return found;
  }

 private:
  std::map<std::string, std::string> files_;
};

const MatchFacts kFacts{"alice", {"alice", "staff"}, "192.0.2.7", "192.0.2.7", "127.0.0.1", 2222};

// Each criterion as sshd judges it for a connection, and the lines sshd
// refuses; the settings a Match block carries hang on these answers.
TEST(MatchCriteria, JudgesEachCriterionForTheConnection) {
  const struct {
    std::string_view why;
    Words words;
    int expected;
  } cases[] = {
      {"all", {"all"}, 1},
      {"all with a comment", {"all", "#", "x"}, 1},
      {"user wildcard", {"User", "al*"}, 1},
      {"user negated first", {"user", "!alice,*"}, 0},
      {"user is case-sensitive", {"User", "Alice"}, 0},
      {"every criterion must hold", {"User", "alice", "LocalPort", "22"}, 0},
      {"a supplementary group", {"Group", "staff"}, 1},
      {"a negated group spoils it", {"Group", "*,!staff"}, 0},
      {"host is lowercased and matched", {"Host", "192.0.2.*"}, 1},
      {"address in a network", {"Address", "192.0.2.0/24"}, 1},
      {"address negated", {"Address", "!192.0.2.7,*"}, 0},
      {"local address and port", {"LocalAddress", "127.0.0.1", "LocalPort", "2222"}, 1},
      {"criterion=value form", {"user=alice"}, 1},
      {"rdomain is never told", {"RDomain", "*"}, 0},
      {"all with another criterion", {"User", "alice", "all"}, -1},
      {"all with a value", {"all", "x"}, -1},
      {"no criteria", {}, -1},
      {"a criterion without its value", {"User"}, -1},
      {"an unknown criterion", {"Colour", "blue"}, -1},
      {"a network with host bits", {"Address", "192.0.2.7/24"}, -1},
      {"an empty address entry", {"Address", "10.0.0.1,"}, -1},
      {"a port out of range", {"LocalPort", "65536"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> warnings;
    EXPECT_EQ(match_criteria(c.words, &kFacts, warnings), c.expected);
  }
  std::vector<std::string> warnings;
  // sshd's first reading has no connection: only `all` applies, and an
  // address list is still checked.
  EXPECT_EQ(match_criteria({"User", "alice"}, nullptr, warnings), 0);
  EXPECT_EQ(match_criteria({"Address", "1.2.3.4/8"}, nullptr, warnings), -1);
}

Result<EvaluatedConfig> evaluate(std::map<std::string, std::string> files, keys::SshdRelease release = {9, 2}) {
  MemoryReader reader(std::move(files));
  return evaluate_sshd_config("/etc/ssh/sshd_config", reader, kFacts, release);
}

// Configurations sshd refuses to start with are errors naming file and line,
// never a view made of the lines before the fault.
TEST(EvaluateSshdConfig, RefusesWhatSshdRefuses) {
  const struct {
    std::string_view why;
    std::map<std::string, std::string> files;
    keys::SshdRelease release;
    std::string error;
  } cases[] = {
      {"a global setting in a Match block", {{"/etc/ssh/sshd_config", "Match User bob\nUseDNS yes\n"}}, {9, 2},
       "/etc/ssh/sshd_config line 2: Directive 'usedns' is not allowed within a Match block"},
      {"a bad flag even where it does not apply",
       {{"/etc/ssh/sshd_config", "Match User bob\nPubkeyAuthentication maybe\n"}}, {9, 2},
       "/etc/ssh/sshd_config line 2: unsupported option \"maybe\""},
      {"a setting the release does not know", {{"/etc/ssh/sshd_config", "RequiredRSASize 2048\n"}}, {9, 0},
       "/etc/ssh/sshd_config line 1: Bad configuration option: requiredrsasize (not known to OpenSSH 9.0)"},
      {"a bad Match line", {{"/etc/ssh/sshd_config", "Match\n"}}, {9, 2},
       "/etc/ssh/sshd_config line 1: no argument after keyword \"Match\""},
      {"an included file that includes itself",
       {{"/etc/ssh/sshd_config", "Include loop.conf\n"}, {"/etc/ssh/loop.conf", "Include loop.conf\n"}}, {9, 2},
       "too many nested Include files at /etc/ssh/loop.conf"},
      {"an unreadable configuration", {}, {9, 2}, "cannot read /etc/ssh/sshd_config"},
      {"a relative command", {{"/etc/ssh/sshd_config", "AuthorizedKeysCommand bin/x\n"}}, {9, 2},
       "/etc/ssh/sshd_config line 1: must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = evaluate(c.files, c.release);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().ends_with(c.error)) << got.error().text();
  }
}

// Include is relative to /etc/ssh and keeps its Match state to itself; a
// Match value overrides the global one (a global-only setting under Match
// all does not), and within each the first wins.
TEST(EvaluateSshdConfig, ReadsIncludesAndMatchBlocksInSshdsOrder) {
  auto got = evaluate({
      {"/etc/ssh/sshd_config",
       "Include sshd_config.d/*\nMaxAuthTries 4\nPort 22\nPort 2222\nMatch Group staff\n"
       "  AuthorizedKeysFile /etc/keys/%u\n  MaxAuthTries 2\nMatch all\n  MaxAuthTries 1\n  StrictModes yes\n"},
      {"/etc/ssh/sshd_config.d/a.conf", "StrictModes no\nMatch User bob\n  PubkeyAuthentication no\n"},
      {"/etc/ssh/sshd_config.d/b.conf", "PubkeyAuthentication yes\nMaxAuthTries 3\n"},
  });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto& v = got->settings.values;
  EXPECT_EQ(v.at("strictmodes"), Words{"no"});
  EXPECT_EQ(v.at("pubkeyauthentication"), Words{"yes"});
  EXPECT_EQ(v.at("maxauthtries"), Words{"2"});
  EXPECT_EQ(v.at("authorizedkeysfile"), Words{"/etc/keys/%u"});
  EXPECT_EQ(got->settings.ports, (Words{"22", "2222"}));
}

// sshd's -o settings come before the file: they beat its global values but
// not a Match block's, and cannot open one.
TEST(EvaluateSshdConfig, ReadsCommandLineSettingsFirst) {
  MemoryReader reader(std::map<std::string, std::string>{{"/etc/ssh/sshd_config", "MaxAuthTries 5\nMatch User alice\n"
                                                 "  PubkeyAuthentication no\n"}});
  auto got = evaluate_sshd_config("/etc/ssh/sshd_config", reader, kFacts, {9, 2},
                                  {"MaxAuthTries=2", "PubkeyAuthentication yes"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->settings.values.at("maxauthtries"), Words{"2"});
  EXPECT_EQ(got->settings.values.at("pubkeyauthentication"), Words{"no"});
  EXPECT_FALSE(evaluate_sshd_config("/etc/ssh/sshd_config", reader, kFacts, {9, 2}, {"Match all"}).has_value());
}

// AuthorizedKeysFile entries for the account: %h %u %U %%, relative ones
// under the home of the user database, and the escapes sshd refuses.
TEST(ExpandAuthorizedKeysEntry, ExpandsAsSshdDoes) {
  const sys::AccountEntry alice{"alice", 1001, 1001, "/home/alice"};
  const struct {
    std::string_view entry;
    std::string expected;  // empty: refused
  } cases[] = {
      {".ssh/authorized_keys", "/home/alice/.ssh/authorized_keys"},
      {"%h/.ssh/keys", "/home/alice/.ssh/keys"},
      {"/etc/ssh/keys/%u", "/etc/ssh/keys/alice"},
      {"/var/keys/%U/%%u", "/var/keys/1001/%u"},
      {"keys/%u", "/home/alice/keys/alice"},
      {"/etc/%x", ""},
      {"/etc/keys%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = expand_authorized_keys_entry(c.entry, alice);
    if (c.expected.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

}  // namespace
}  // namespace ostlink::sshd
