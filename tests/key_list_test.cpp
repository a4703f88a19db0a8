#include "key_list.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostlink {
namespace {

constexpr uint64_t kNow = 1797416352;  // 2026-12-16T10:19:12Z

// One line of every kind: comment, blank, CRLF, options, a device ostlink
// enrolled (with a long name and one whose comment pretends to be a record),
// broken keys, the pairing credential expired and live, a key added by hand
// whose comment holds an escape sequence, and bytes that are not UTF-8.
// Fingerprints as ssh-keygen -l prints them.
const std::string kFile =
    "# my keys\n"
    "\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX me@laptop\r\n"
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
    "\xff\xfe ssh-ed25519\n"
    "  # indented comment";

// The table a person reads: aligned, 80 columns, cuts shown, escape
// sequences from the file dropped, device names apart from comments.
TEST(KeyList, TableShowsEveryKindOfLine) {
  const std::string expected =
      "LINE  TYPE        FINGERPRINT\n"
      "      DEVICE (OR COMMENT)                       ENROLLED    OPTIONS\n"
      "   3  ED25519     SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE\n"
      "      (me@laptop)                               -           -\n"
      "   4  ED25519     SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM\n"
      "      Alice's iPhone                            2026-12-16  from\n"
      "   5  invalid: key data is not valid Base64\n"
      "   6  ED25519     SHA256:41X12OfDCBmUx1KzcWsml0EDCeZcG/qvqnwfQqNQvAs\n"
      "      [pairing credential, expired]             -           restrict,command,ex\u2026\n"
      "   7  ED25519     SHA256:lo+Z/EjtID/F+7Njcg+ezbQlm0XJV9cXj7HwYxTzVbQ\n"
      "      [pairing credential]                      -           restrict,command,ex\u2026\n"
      "   8  RSA         SHA256:9u3Q8d3KOpFGM7I3NKxGOjrUDyapG3D+8QqM1eOby/A\n"
      "      (evil[31mred)                             -           -\n"
      "   9  ED25519     SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE\n"
      "      A device name far too long for its colu\u2026  2026-12-01  -\n"
      "  10  invalid: the line is not valid UTF-8\n";
  EXPECT_EQ(key_table(read_key_rows(kFile, kNow)), expected);
}

// Scripts get every field raw but JSON-escaped, ASCII only.
TEST(KeyList, JsonGivesTheRawFields) {
  const auto rows = read_key_rows(kFile, kNow);
  const std::string json = key_json(rows);
  EXPECT_TRUE(json.starts_with("[\n  {\n    \"algorithm\": \"ssh-ed25519\",\n    \"comment\": \"me@laptop\",\n"
                               "    \"device\": null,\n    \"enrolled\": null,\n    \"expired\": false,\n"
                               "    \"fingerprint\": \"SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE\",\n"
                               "    \"line\": 3,\n    \"options\": [],\n    \"temporary\": false\n  },\n"))
      << json;
  for (const std::string_view part : {
           R"("comment": "phone@test",)", R"("device": "Alice's iPhone",)",
           R"("enrolled": "2026-12-16T10:19:12Z",)", R"("error": "key data is not valid Base64",)",
           R"("comment": "evil\u001b[31mred",)",
           R"("comment": "ostlink:v1,date=2001-01-01T00:00:00Z,name=Fake",)",
           R"("error": "the line is not valid UTF-8",)",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(json.ends_with("  }\n]\n"));
}

// What the lock-out guard counts as a way in: not a pairing credential, no
// forced command, not expired, and a key at all.
TEST(KeyList, TellsUsableKeys) {
  std::string usable;
  for (const auto& row : read_key_rows(kFile, kNow)) usable += fmt::format("{}:{} ", row.line, row.usable());
  EXPECT_EQ(usable, "3:true 4:true 5:false 6:false 7:false 8:true 9:true 10:false ");
  const auto expired = read_key_rows(
      "expiry-time=\"19991231\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX\n",
      kNow);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].expired);
  EXPECT_FALSE(expired[0].usable());
}

}  // namespace
}  // namespace ostlink
