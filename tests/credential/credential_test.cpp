// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credential/credential.hpp"
#include "protocol/base64.hpp"

namespace ostlink::credential {
namespace {

Seed seed_from_hex(std::string_view hex) {
  Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return seed;
}

std::vector<uint8_t> public_blob(ssh_key key) {
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
  auto blob = protocol::base64_decode(b64 ? b64 : "", true);
  ssh_string_free_char(b64);
  return blob.value_or(std::vector<uint8_t>{});
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A wrong seed layout in the hand-built key file would give a different
// (still valid) key: the RFC 8032 test vector pins the derivation.
TEST(Ed25519FromSeed, MatchesRfc8032Vector) {
  const auto key = ed25519_from_seed(seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key.has_value()) << key.error().debug();
  EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
  EXPECT_TRUE(ssh_key_is_private(key->get()));
  const auto blob = public_blob(key->get());
  ASSERT_EQ(blob.size(), 51u);
  EXPECT_EQ(hex(std::span(blob).last(32)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The public line must be the same key as the private one the device derives.
TEST(Ed25519PublicLine, CarriesKeyAndComment) {
  const Seed seed = seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
  EXPECT_EQ(ed25519_public_line(seed, kTemporaryKeyComment).value(), key + " ostlink temporary credential");
  EXPECT_EQ(ed25519_public_line(seed, "").value(), key);
}

// A stuck or constant random source would hand every window the same key.
TEST(GenerateTemporaryKey, TwoKeysDiffer) {
  const auto a = generate_temporary_key();
  const auto b = generate_temporary_key();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->seed, b->seed);
  EXPECT_NE(public_blob(a->key.get()), public_blob(b->key.get()));
  EXPECT_EQ(public_blob(a->key.get()), public_blob(ed25519_from_seed(a->seed)->get()));
}

// The whole line byte for byte, for the example program path with a single
// quote; its backslash stays single inside the option (sshd does not undo a
// doubled one).
TEST(RestrictedEntry, WorkedExample) {
  const std::string public_line = ed25519_public_line(seed_from_hex(std::string(64, '0')), kTemporaryKeyComment).value();
  const auto command = exchange_command("/opt/tools/o'k/ostlink", "/tmp/ostlink-Ab12Cd/exchange.sock");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, R"('/opt/tools/o'\''k/ostlink' exchange --socket '/tmp/ostlink-Ab12Cd/exchange.sock')");
  EXPECT_EQ(restricted_entry(public_line, *command, "20260316094510"),
            R"(restrict,expiry-time="20260316094510",command="'/opt/tools/o'\''k/ostlink' exchange --socket '/tmp/ostlink-Ab12Cd/exchange.sock'" )" +
                public_line + " ostlink-temporary");
}

// Each character the shell or the option quoting treats specially.
TEST(RestrictedEntry, QuotesAwkwardPaths) {
  const struct {
    std::string_view why, program, socket, option;
  } cases[] = {
      {"space stays inside the quotes", "/a b/ostlink", "/t/a b.sock", R"('/a b/ostlink' exchange --socket '/t/a b.sock')"},
      {"single quote is closed, escaped, reopened", "/a'b/ostlink", "/t/a'b.sock",
       R"('/a'\''b/ostlink' exchange --socket '/t/a'\''b.sock')"},
      {"double quote gets a backslash for the option", R"(/a"b/ostlink)", R"(/t/a"b.sock)",
       R"('/a\"b/ostlink' exchange --socket '/t/a\"b.sock')"},
      {"backslash is left alone", R"(/a\b/ostlink)", R"(/t/a\b.sock)", R"('/a\b/ostlink' exchange --socket '/t/a\b.sock')"},
      {"all together", R"(/x'y"z\ w/o)", R"(/s\"'.sock)", R"('/x'\''y\"z\ w/o' exchange --socket '/s\\"'\''.sock')"},
      {"non-ASCII UTF-8 passes unchanged", "/h\xc3\xa9/o", "/s", "'/h\xc3\xa9/o' exchange --socket '/s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto command = exchange_command(std::string(c.program), std::string(c.socket));
    ASSERT_TRUE(command.has_value()) << command.error().debug();
    EXPECT_EQ(restricted_entry("K", *command, "20260316094510"),
              fmt::format("restrict,expiry-time=\"20260316094510\",command=\"{}\" K ostlink-temporary", c.option));
  }
}

// Bytes the option or the shell cannot carry are refused, not mangled.
TEST(ExchangeCommand, RefusesControlDataAndNonUtf8) {
  constexpr std::string_view control = "pairing path contains control data";
  constexpr std::string_view utf8 = "pairing paths must be valid UTF-8";
  using namespace std::string_literals;
  const struct {
    std::string_view why;
    std::string program, socket;
    std::string_view error;
  } cases[] = {
      {"line feed in the socket", "/p", "/t/a\nb.sock", control},
      {"carriage return in the program", "/p\r", "/s", control},
      {"NUL in the socket", "/p", "/t/a\0b"s, control},
      {"invalid UTF-8 in the program", "/p\xff", "/s", utf8},
      {"truncated sequence in the socket", "/p", "/s\xc3", utf8},
      {"invalid UTF-8 wins over control data", "/p\n\xff", "/s", utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = exchange_command(c.program, c.socket);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The one-argument form names the running executable, quoted like any path.
TEST(ExchangeCommand, UsesRunningExecutable) {
  const auto got = exchange_command("/s");
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->starts_with("'/")) << *got;
  EXPECT_TRUE(got->ends_with("ostlink_tests' exchange --socket '/s'")) << *got;
}

}  // namespace
}  // namespace ostlink::credential
