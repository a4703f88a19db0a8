// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/quick_key_pick.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "keys/fingerprint.hpp"
#include "protocol/base64.hpp"
#include "protocol/terminal_text.hpp"
#include "store/key_list.hpp"

namespace ostlink::keys {
namespace {

constexpr uint64_t kNow = 1797416352;
const std::string kEdB64 = "AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
const std::string kEd = "ssh-ed25519 " + kEdB64;
const std::string kEdFp = "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE";
const std::string kOther = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST/RZ/cX+6OznN/8XTzU7bDVEx6GycTZGk1tW"
    "tSgZqfBuABL3kUdQp/7sI81Xdg7UV0hc2Xqk1ksjhtbsZ9SlPQIR5XM1k5TaJa59YgWfCCgfOMngWzlujSXEcrDMmQXaqpzjhfS5v7FtdQ==";
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOy9x9O1WkAK2xhIqwAsSDyKM/Mtd9bjRchYWC4K83c"
    "l7JbWVlgak8Cy5/kSRB1INbDL1tiAkSQHsDEz42/NDrI=";

std::string record(std::string_view escaped_name) {
  return "ostlink:v1,date=2026-12-16T10:19:12Z,name=" + std::string(escaped_name);
}

// kEd's key in a blob of another shape: `name` as the type inside, and
// `extra` after the key.
std::string blob_of_kEd(std::string_view name, std::string_view extra = "") {
  const auto canonical = *protocol::base64_decode(kEdB64, true);
  std::vector<uint8_t> blob = {0, 0, 0, static_cast<uint8_t>(name.size())};
  blob.insert(blob.end(), name.begin(), name.end());
  blob.insert(blob.end(), canonical.end() - 36, canonical.end());  // the key's length and bytes
  blob.insert(blob.end(), extra.begin(), extra.end());
  return protocol::base64_encode(blob, true);
}

QuickKeyPick for_fingerprint(const std::string& fingerprint) {
  return QuickKeyPick({.fingerprint = *parse_fingerprint(fingerprint)});
}
QuickKeyPick for_start(const std::string& fingerprint) {
  return QuickKeyPick({.fingerprint_start = fingerprint.substr(0, 7 + 12)});
}
QuickKeyPick for_name(const std::string& name) { return QuickKeyPick({.display_name = name}); }

// Every line that holds the key, in whatever form sshd reads it, passes a
// pick made for the key's fingerprint or its start; the full reading of the
// line says which key it holds.
TEST(QuickKeyPick, LetsThroughEverySpellingOfTheKey) {
  const auto read = [](const std::string& line) { return read_key_row(1, line, kNow); };
  const std::string rsa_fp = read(kRsa)->fingerprint;
  const std::string ecdsa_fp = read(kEcdsa)->fingerprint;
  const struct {
    const char* why;
    std::string line;
    std::string fingerprint;
  } cases[] = {
      {"bare", kEd, kEdFp},
      {"with a comment", kEd + " me@phone", kEdFp},
      {"options with quoted spaces", "command=\"echo a b\",no-pty " + kEd + " c", kEdFp},
      {"TAB separators", "restrict\tssh-ed25519\t" + kEdB64 + "\tc", kEdFp},
      {"CR at the end", kEd + " c\r\r", kEdFp},
      {"a NUL after the key", kEd + std::string("\0 junk", 6), kEdFp},
      {"white space inside the Base64", "ssh-ed25519 " + kEdB64.substr(0, 9) + "\v\r" + kEdB64.substr(9), kEdFp},
      {"a short type name inside the blob", "ssh-ed25519 " + blob_of_kEd("ED25519"), kEdFp},
      {"the same in lower case", "restrict ssh-ed25519 " + blob_of_kEd("ed25519") + " c", kEdFp},
      {"an RSA key", kRsa + " c", rsa_fp},
      {"an RSA key under a signature name", "rsa-sha2-512" + kRsa.substr(7), rsa_fp},
      {"an ECDSA key", "from=\"127.0.0.1\" " + kEcdsa, ecdsa_fp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto row = read(c.line);
    ASSERT_TRUE(row && row->holds_key()) << (row ? row->error : "no row");
    ASSERT_EQ(row->fingerprint, c.fingerprint);
    EXPECT_TRUE(for_fingerprint(c.fingerprint).may_hold(c.line));
    EXPECT_TRUE(for_start(c.fingerprint).may_hold(c.line));
  }
}

// The lines a file is mostly made of, another key's in canonical form, are
// settled without reading them; so is every line of a name other than the
// one asked for. A record-bearing line passes when its name, as shown, is
// the one asked for.
TEST(QuickKeyPick, SettlesOtherKeysAndNames) {
  const struct {
    const char* why;
    std::string line;
    bool passes_for_kEd;   // for kEd's fingerprint and its start
    bool passes_for_name;  // for "Pixel 8"
  } cases[] = {
      {"another key", kOther, false, false},
      {"another key with options and a comment", "restrict,command=\"true\" " + kOther + " user1@bench", false,
       false},
      {"another key, TABs and a CR", kOther + "\tc\r", false, false},
      {"another key with its record", kOther + " c " + record("Pixel%208"), false, true},
      {"the same with a CR and blanks after it", kOther + " " + record("Pixel%208") + " \t\r", false, true},
      {"a record of the name in another spelling", kOther + " " + record("Pixel%20%20\u200b8"), false, true},
      {"a record of another name", kOther + " " + record("Pixel%209"), false, false},
      {"the record not the last field", kOther + " " + record("Pixel%208") + " x", false, false},
      {"our key with another name", kEd + " " + record("Pixel%209"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto row = read_key_row(1, c.line, kNow);
    ASSERT_TRUE(row && row->holds_key());
    ASSERT_EQ(row->fingerprint == kEdFp, c.passes_for_kEd);
    ASSERT_EQ(row->record && protocol::device_display_name(row->record->name) == "Pixel 8", c.passes_for_name);
    EXPECT_EQ(for_fingerprint(kEdFp).may_hold(c.line), c.passes_for_kEd);
    EXPECT_EQ(for_start(kEdFp).may_hold(c.line), c.passes_for_kEd);
    EXPECT_EQ(for_name("Pixel 8").may_hold(c.line), c.passes_for_name);
  }
}

}  // namespace
}  // namespace ostlink::keys
