// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/key_json.hpp"
#include "commands/key_table.hpp"
#include "commands/name_twins.hpp"
#include "store/key_list.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace ostlink {
namespace {

constexpr uint64_t kNow = 1797416352;  // 2026-12-16T10:19:12Z
// The file as the sshd of Debian 12 reads it; what an unknown release makes
// of it is the verdict's own table.
const keys::SshdRules kRules{.release = {9, 2}};

// One line of every kind: comment, blank, CRLF, options, a device ostlink
// enrolled (with a long name and one whose comment pretends to be a record),
// broken keys, the pairing credential expired, live and left by a dead run, a key added by hand
// whose comment holds an escape sequence, bytes that are not UTF-8, and two
// devices of one name as an older ostlink recorded them (a no-break space
// and a trailing space in one of them).
// Fingerprints as ssh-keygen -l prints them.
const std::string kFile =
    "# my keys\n"
    "\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX me@l\u00e4ptop\r\n"
    "from=\"10.0.0.0/8\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ "
    "phone@test ostlink:v1,date=2026-12-16T10:19:12Z,name=Alice's%20iPhone\n"
    "ssh-ed25519 AAAA*broken\n"
    "restrict,command=\"'/bin/ostlink' exchange --socket '/tmp/a b/exchange.sock'\",expiry-time=\"20200101Z\" "
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIkqeTGvaTyfqtXO9paWzBqExxqGo5MPWCdXaW2AvNSJ "
    "ostlink temporary credential ostlink-temporary\n"
    "restrict,command=\"x\",expiry-time=\"20991231Z\" "
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPmWkyh3OFDYA+S6tgv/kExONxmKbShOOQS20ZT3SBqm "
    "ostlink temporary credential ostlink-temporary\n"
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST/RZ/cX+6OznN/8XTzU7bDVEx6GycTZGk1tW"
    "tSgZqfBuABL3kUdQp/7sI81Xdg7UV0hc2Xqk1ksjhtbsZ9SlPQIR5XM1k5TaJa59YgWfCCgfOMngWzlujSXEcrDMmQXaqpzjhfS5v7FtdQ== "
    "evil\x1b[31mred\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX "
    "ostlink:v1,date=2001-01-01T00:00:00Z,name=Fake ostlink:v1,date=2026-12-01T08:00:00Z,"
    "name=A%20device%20name%20far%20too%20long%20for%20its%20column%20in%20the%20table\n"
    "restrict,expiry-time=\"20991231\",command=\"'/bin/ostlink' exchange --socket "
    "'/nonexistent/ostlink-gone/exchange.sock'\" "
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPmWkyh3OFDYA+S6tgv/kExONxmKbShOOQS20ZT3SBqm "
    "ostlink temporary credential ostlink-temporary\n"
    "\xff\xfe ssh-ed25519\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ "
    "ostlink:v1,date=2026-12-20T09:00:00Z,name=Work%20phone\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIkqeTGvaTyfqtXO9paWzBqExxqGo5MPWCdXaW2AvNSJ "
    "ostlink:v1,date=2026-12-21T09:00:00Z,name=Work%C2%A0phone%20\n"
    "  # indented comment";

// The table a person reads: aligned, 80 columns, cuts shown, escape
// sequences from the file dropped, device names apart from comments.
TEST(KeyList, TableShowsEveryKindOfLine) {
  const std::string expected =
      "LINE  TYPE        FINGERPRINT\n"
      "      DEVICE (OR COMMENT)                       ENROLLED    OPTIONS\n"
      "   3  ED25519     SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE\n"
      "      (me@l\u00e4ptop)                               -           -\n"
      "   4  ED25519     SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM\n"
      "      \"Alice's iPhone\"                          2026-12-16  from\n"
      "      from 10.0.0.0/8\n"
      "   5  invalid: key data is not valid Base64\n"
      "   6  ED25519     SHA256:41X12OfDCBmUx1KzcWsml0EDCeZcG/qvqnwfQqNQvAs\n"
      "      [pairing credential, expired]             -           restrict,command,ex\u2026\n"
      // Our comment on a line of another shape: somebody's own key.
      "   7  ED25519     SHA256:lo+Z/EjtID/F+7Njcg+ezbQlm0XJV9cXj7HwYxTzVbQ\n"
      "      (ostlink temporary credential ostlink-t\u2026  -           restrict,command,ex\u2026\n"
      "      expires in 26677 days\n"
      "   8  RSA         SHA256:9u3Q8d3KOpFGM7I3NKxGOjrUDyapG3D+8QqM1eOby/A\n"
      "      (evil[31mred)                             -           -\n"
      "   9  ED25519     SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE\n"
      "      \"A device name far too long for its co\u2026\"  2026-12-01  -\n"
      "  10  ED25519     SHA256:lo+Z/EjtID/F+7Njcg+ezbQlm0XJV9cXj7HwYxTzVbQ\n"
      "      [pairing credential, dead run]            -           restrict,expiry-tim\u2026\n"
      "  11  invalid: no key after the key type\n"
      "  12  ED25519     SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM\n"
      "      \"Work phone\"                              2026-12-20  -\n"
      "      same name as line 13\n"
      "  13  ED25519     SHA256:41X12OfDCBmUx1KzcWsml0EDCeZcG/qvqnwfQqNQvAs\n"
      "      \"Work phone\"                              2026-12-21  -\n"
      "      same name as line 12\n";
  EXPECT_EQ(key_table(read_key_rows(kFile, kNow, std::nullopt, kRules), kNow), expected);
}

// Scripts get every field raw and whole: pretty JSON, escaped to ASCII.
TEST(KeyList, JsonGivesEveryFieldWhole) {
  const auto expected = nlohmann::json::parse(R"([
    {"line": 3, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE", "options": [],
     "comment": "me@l\u00e4ptop", "device": null, "enrolled": null, "same_name_group": null, "temporary": false,
     "expired": false, "run_ended": false},
    {"line": 4, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM",
     "options": [{"name": "from", "value": "10.0.0.0/8"}], "comment": "phone@test",
     "device": "Alice's iPhone", "enrolled": "2026-12-16T10:19:12Z", "same_name_group": null, "temporary": false,
     "expired": false, "run_ended": false},
    {"line": 5, "error": "key data is not valid Base64", "algorithm": null, "fingerprint": null,
     "options": null, "comment": null, "device": null, "enrolled": null, "same_name_group": null,
     "temporary": null, "expired": null, "run_ended": null},
    {"line": 6, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:41X12OfDCBmUx1KzcWsml0EDCeZcG/qvqnwfQqNQvAs",
     "options": [{"name": "restrict", "value": null},
                 {"name": "command", "value": "'/bin/ostlink' exchange --socket '/tmp/a b/exchange.sock'"},
                 {"name": "expiry-time", "value": "20200101Z"}],
     "comment": "ostlink temporary credential ostlink-temporary", "device": null, "enrolled": null,
     "same_name_group": null, "temporary": true, "expired": true, "run_ended": true},
    {"line": 7, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:lo+Z/EjtID/F+7Njcg+ezbQlm0XJV9cXj7HwYxTzVbQ",
     "options": [{"name": "restrict", "value": null}, {"name": "command", "value": "x"},
                 {"name": "expiry-time", "value": "20991231Z"}],
     "comment": "ostlink temporary credential ostlink-temporary", "device": null, "enrolled": null,
     "same_name_group": null, "temporary": false, "expired": false, "run_ended": false},
    {"line": 8, "error": null, "algorithm": "ssh-rsa",
     "fingerprint": "SHA256:9u3Q8d3KOpFGM7I3NKxGOjrUDyapG3D+8QqM1eOby/A", "options": [],
     "comment": "evil\u001b[31mred", "device": null, "enrolled": null, "same_name_group": null, "temporary": false,
     "expired": false, "run_ended": false},
    {"line": 9, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE", "options": [],
     "comment": "ostlink:v1,date=2001-01-01T00:00:00Z,name=Fake",
     "device": "A device name far too long for its column in the table", "enrolled": "2026-12-01T08:00:00Z",
     "same_name_group": null, "temporary": false, "expired": false, "run_ended": false},
    {"line": 10, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:lo+Z/EjtID/F+7Njcg+ezbQlm0XJV9cXj7HwYxTzVbQ",
     "options": [{"name": "restrict", "value": null}, {"name": "expiry-time", "value": "20991231"},
                 {"name": "command",
                  "value": "'/bin/ostlink' exchange --socket '/nonexistent/ostlink-gone/exchange.sock'"}],
     "comment": "ostlink temporary credential ostlink-temporary", "device": null, "enrolled": null,
     "same_name_group": null, "temporary": true, "expired": false, "run_ended": true},
    {"line": 11, "error": "no key after the key type", "algorithm": null, "fingerprint": null,
     "options": null, "comment": null, "device": null, "enrolled": null, "same_name_group": null,
     "temporary": null, "expired": null, "run_ended": null},
    {"line": 12, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM", "options": [], "comment": null,
     "device": "Work phone", "enrolled": "2026-12-20T09:00:00Z", "same_name_group": 12, "temporary": false,
     "expired": false, "run_ended": false},
    {"line": 13, "error": null, "algorithm": "ssh-ed25519",
     "fingerprint": "SHA256:41X12OfDCBmUx1KzcWsml0EDCeZcG/qvqnwfQqNQvAs", "options": [], "comment": null,
     "device": "Work\u00a0phone ", "enrolled": "2026-12-21T09:00:00Z", "same_name_group": 12,
     "temporary": false, "expired": false, "run_ended": false}
  ])");
  const std::string json = key_json(read_key_rows(kFile, kNow, std::nullopt, kRules));
  // sshd's verdict on each line with a key; null for one without.
  auto got = nlohmann::json::parse(json);
  std::string verdicts;
  std::string limits;
  for (auto& row : got) {
    if (row["error"].is_null()) {
      if (row["limits"] != nlohmann::json({{"expires", nullptr}, {"from", nullptr}, {"terminal_only", false}})) {
        limits += fmt::format("{}:{} ", row["line"].get<int>(), row["limits"].dump());
      }
      verdicts += fmt::format("{}:{},{},{},{} ", row["line"].get<int>(), row["accepted"].get<bool>(),
                              row["from"].get<std::string>(), row["forced_command"].get<bool>(),
                              row["refusal"].is_null());
    } else {
      for (const char* field : {"accepted", "from", "forced_command", "refusal", "limits"}) {
        EXPECT_TRUE(row[field].is_null());
      }
    }
    for (const char* field : {"accepted", "from", "forced_command", "refusal", "limits"}) row.erase(field);
  }
  // A pairing credential's limits are its nature; an ordinary line's are shown.
  EXPECT_EQ(limits, R"(4:{"expires":null,"from":"10.0.0.0/8","terminal_only":false} )"
                    R"(7:{"expires":"2099-12-31T00:00:00Z","from":null,"terminal_only":false} )");
  EXPECT_EQ(verdicts,
            "3:true,any,false,true 4:true,cannot-tell,false,true 6:true,any,true,true 7:true,any,true,true "
            "8:true,any,false,true 9:true,any,false,true 10:true,any,true,true 12:true,any,false,true "
            "13:true,any,false,true ");
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(json.starts_with("[\n  {\n    \"accepted\""));
  // Every object has the same members, whatever the line.
  const auto all = nlohmann::json::parse(json);
  for (const auto& object : all) EXPECT_EQ(object.size(), all[0].size()) << object.dump();
  EXPECT_TRUE(json.ends_with("  }\n]\n"));
  EXPECT_TRUE(std::ranges::all_of(json, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }));
}

// A name on many lines names only a few of the others: a file of one name
// on every line must not print the whole file again on each row.
TEST(KeyList, SameNameNamesAFewOthers) {
  std::string file;
  for (int i = 0; i < 6; ++i) {
    file += "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX "
            "ostlink:v1,date=2026-12-16T10:19:12Z,name=Pixel\n";
  }
  file += "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX "
          "ostlink:v1,date=2026-12-16T10:19:12Z,name=Other\n";
  const auto twins = NameTwins::in(file, kNow);
  std::string notes;
  for (const auto& row : read_key_rows(file, kNow)) {
    const auto same = twins.of(row);
    notes += fmt::format("{}: {}\n", row.line, same.empty() ? "-" : same_name_note(same));
    if (!same.empty()) {
      EXPECT_EQ(same.group, 1u);
    }
  }
  EXPECT_EQ(notes,
            "1: same name as lines 2, 3, 4 and 2 more\n"
            "2: same name as lines 1, 3, 4 and 2 more\n"
            "3: same name as lines 1, 2, 4 and 2 more\n"
            "4: same name as lines 1, 2, 3 and 2 more\n"
            "5: same name as lines 1, 2, 3 and 2 more\n"
            "6: same name as lines 1, 2, 3 and 2 more\n"
            "7: -\n");
}

// Each kind of limit, on its own and together, as the table says it and as
// scripts get it: an expiry ahead or past (sshd's own refusal then), from=,
// and a terminal only, which the flags give only in the order sshd applies
// them and never with a forced command.
TEST(KeyList, ShowsTheLimitsSshdKeepsAKeyTo) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
  const std::string record = " ostlink:v1,date=2026-12-16T10:19:12Z,name=Tablet";
  const struct {
    std::string options;
    std::string words;  // the note under the row; empty: none
    std::string json;
  } cases[] = {
      {"expiry-time=\"20261222101912Z\"", "expires in 6 days",
       R"({"expires":"2026-12-22T10:19:12Z","from":null,"terminal_only":false})"},
      {"expiry-time=\"20261216151912Z\"", "expires in 5 hours",
       R"({"expires":"2026-12-16T15:19:12Z","from":null,"terminal_only":false})"},
      {"expiry-time=\"20261214090000Z\"", "expired 2 days ago: sshd refuses it",
       R"({"expires":"2026-12-14T09:00:00Z","from":null,"terminal_only":false})"},
      {"expiry-time=\"20261216101912Z\"", "expires in 0 seconds",
       R"({"expires":"2026-12-16T10:19:12Z","from":null,"terminal_only":false})"},
      {"from=\"192.0.2.0/24,!192.0.2.9\"", "from 192.0.2.0/24,!192.0.2.9",
       R"({"expires":null,"from":"192.0.2.0/24,!192.0.2.9","terminal_only":false})"},
      {"restrict,pty", "terminal only", R"({"expires":null,"from":null,"terminal_only":true})"},
      {"no-port-forwarding,no-agent-forwarding,No-X11-Forwarding,no-user-rc", "terminal only",
       R"({"expires":null,"from":null,"terminal_only":true})"},
      {"pty,restrict", "", R"({"expires":null,"from":null,"terminal_only":false})"},
      {"restrict,pty,port-forwarding", "", R"({"expires":null,"from":null,"terminal_only":false})"},
      {"restrict,pty,command=\"uptime\"", "", R"({"expires":null,"from":null,"terminal_only":false})"},
      {"restrict,pty,expiry-time=\"20261223101912Z\",from=\"192.0.2.0/24\"",
       "expires in 7 days; from 192.0.2.0/24; terminal only",
       R"({"expires":"2026-12-23T10:19:12Z","from":"192.0.2.0/24","terminal_only":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto rows = read_key_rows(c.options + " " + key + record + "\n", kNow, std::nullopt, kRules);
    ASSERT_EQ(rows.size(), 1u);
    const std::string table = key_table(rows, kNow);
    const auto lines = table.substr(table.find("   1  ED25519"));
    std::string note = lines.substr(lines.find('\n', lines.find('\n') + 1) + 1);
    if (note.starts_with("      ")) note = note.substr(6, note.find('\n') - 6);
    EXPECT_EQ(note, c.words);
    EXPECT_EQ(nlohmann::json::parse(key_json(rows))[0]["limits"].dump(), c.json);
  }
}

// What the lock-out guard counts as a way in: not a pairing credential, no
// forced command, not expired, a key at all, and from= letting the client
// in (which cannot be told without a client).
TEST(KeyList, TellsUsableKeys) {
  for (const auto& [client, expected] : {
           std::pair<std::optional<std::string_view>, std::string_view>{
               std::nullopt, "3:true 4:false 5:false 6:false 7:false 8:true 9:true 10:false 11:false 12:true 13:true "},
           {"10.1.2.3", "3:true 4:true 5:false 6:false 7:false 8:true 9:true 10:false 11:false 12:true 13:true "},
           {"192.168.1.1", "3:true 4:false 5:false 6:false 7:false 8:true 9:true 10:false 11:false 12:true 13:true "},
       }) {
    std::string usable;
    for (const auto& row : read_key_rows(kFile, kNow, client)) usable += fmt::format("{}:{} ", row.line, row.usable());
    EXPECT_EQ(usable, expected);
  }
  const auto expired = read_key_rows(
      "expiry-time=\"19991231\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX\n",
      kNow);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].expired);
  EXPECT_FALSE(expired[0].usable());
}

}  // namespace
}  // namespace ostlink
