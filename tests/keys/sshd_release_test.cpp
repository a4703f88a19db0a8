// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/line_verdict.hpp"
#include "keys/release_grammar.hpp"
#include "keys/sshd_release.hpp"
#include "keys/sshd_rules.hpp"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/base64.hpp"

namespace ostlink::keys {
namespace {

// What each build of OpenSSH says of itself: the identification string it
// sends first, and what `sshd -V` prints (an unknown option before 9.2, whose
// usage text carries the version).
TEST(SshdRelease, ReadFromWhatSshdSays) {
  const struct {
    std::string text;
    std::optional<SshdRelease> release;
  } identifications[] = {
      // As the builds of 8.0 to 10.2 send it, line ending included.
      {"SSH-2.0-OpenSSH_8.0\r\n", SshdRelease{8, 0}},
      {"SSH-2.0-OpenSSH_8.9\r\n", SshdRelease{8, 9}},
      {"SSH-2.0-OpenSSH_9.0\r\n", SshdRelease{9, 0}},
      {"SSH-2.0-OpenSSH_9.1\r\n", SshdRelease{9, 1}},
      {"SSH-2.0-OpenSSH_10.0\r\n", SshdRelease{10, 0}},
      {"SSH-2.0-OpenSSH_10.2\r\n", SshdRelease{10, 2}},
      // Distributions add their own comment.
      {"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.13", SshdRelease{8, 2}},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", SshdRelease{9, 2}},
      {"SSH-1.99-OpenSSH_8.9p1", SshdRelease{8, 9}},
      {"SSH-1.5-OpenSSH_8.9p1", std::nullopt},
      {"SSH-2.0-dropbear_2022.83", std::nullopt},
      {"SSH-2.0-OpenSSH_", std::nullopt},
      {"SSH-2.0-OpenSSH_9", std::nullopt},
      {"SSH-2.0-OpenSSH_9.", std::nullopt},
      {"SSH-2.0-OpenSSH_123456.1", std::nullopt},
      {"SSH-2.0-OpenSSH_-9.2", std::nullopt},
      {"OpenSSH_9.2p1", std::nullopt},
  };
  for (const auto& c : identifications) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(release_from_identification(c.text), c.release);
  }
  const struct {
    std::string text;
    std::optional<SshdRelease> release;
  } version_outputs[] = {
      {"unknown option -- V\nOpenSSH_8.0p1, OpenSSL 3.0.19 27 Jan 2026\n"
       "usage: sshd [-46DdeiqTt] [-C connection_spec] [-c host_cert_file]\n",
       SshdRelease{8, 0}},
      {"unknown option -- V\nOpenSSH_9.1p1, OpenSSL 3.0.19 27 Jan 2026\nusage: sshd [-46DdeiqTt]\n", SshdRelease{9, 1}},
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024\n", SshdRelease{9, 2}},
      {"OpenSSH_9.2, OpenSSL 3.0.19 27 Jan 2026\n", SshdRelease{9, 2}},
      {"OpenSSH_9.6p1, OpenSSL 3.0.19 27 Jan 2026\n", SshdRelease{9, 6}},
      {"OpenSSH_10.0p2, OpenSSL 3.0.19 27 Jan 2026\n", SshdRelease{10, 0}},
      {"sshd: no hostkeys available -- exiting.\n", std::nullopt},
      {"see xOpenSSH_9.2p1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : version_outputs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(release_from_sshd_version(c.text), c.release);
  }
  EXPECT_EQ(SshdRelease{}.text(), "an unknown sshd");
  EXPECT_EQ((SshdRelease{10, 2}.text()), "OpenSSH 10.2");
}

// The rules by release, as the sources of 8.0 to 10.2 and their builds show
// them; an unknown release reads as the newest.
TEST(SshdRelease, GrammarOfEachRelease) {
  // security_keys webauthn touch verify permit_limit env_limit utc mask_digit
  // mask_strtonum rsa_size dsa short_names
  const struct {
    SshdRelease release;
    std::string flags;
  } cases[] = {
      {{8, 0}, "000000000011"}, {{8, 2}, "101010000011"}, {{8, 4}, "111110000011"},
      {{8, 7}, "111111000011"}, {{8, 9}, "111111000011"}, {{9, 0}, "111111000011"},
      {{9, 1}, "111111110111"}, {{9, 6}, "111111110111"}, {{9, 8}, "111111110101"},
      {{9, 9}, "111111110100"}, {{10, 0}, "111111111100"}, {{10, 2}, "111111111100"},
      {{}, "111111111100"},
  };
  for (const auto& c : cases) {
    const auto g = grammar_of(c.release);
    const std::string flags = fmt::format("{:d}{:d}{:d}{:d}{:d}{:d}{:d}{:d}{:d}{:d}{:d}{:d}", g.security_keys,
                                          g.webauthn_name, g.touch_required, g.verify_required, g.permit_limit,
                                          g.environment_limit, g.utc_expiry, g.mask_needs_digit, g.mask_strtonum,
                                          g.required_rsa_size, g.dsa, g.short_blob_names);
    EXPECT_EQ(flags, c.flags) << c.release.text();
  }
}

constexpr uint64_t kNow = 1797416352;  // 2026-12-16T10:19:12Z
const std::string kEdB64 = "AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
const std::string kEd = "ssh-ed25519 " + kEdB64;
// 1024 bits.
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST/RZ/cX+6OznN/8XTzU7bDVEx6GycTZGk1tW"
    "tSgZqfBuABL3kUdQp/7sI81Xdg7UV0hc2Xqk1ksjhtbsZ9SlPQIR5XM1k5TaJa59YgWfCCgfOMngWzlujSXEcrDMmQXaqpzjhfS5v7FtdQ==";
const std::string kEcdsa384 =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBFTktw01v3FDhVyM27VkvapULAV3dNAC1/Rp"
    "YE47LkgGAx1QULY6GMaudmD6ZVdbRtl/285mdUKgPXwoBAptRyHLrrooZyOYWclGbXiSsJLkwqlEYtO3cRVTBOywWIpCQw==";
const std::string kDsa =
    "ssh-dss AAAAB3NzaC1kc3MAAACBAKG+Zs5mmuil0jGcwNIv7flRAXEex3vA+cycAGOFlrYAX6WR6f5YR0a3JgnIO1xpk5rEP9sIa27zJpL6b1h"
    "CTlcUn6CIXb2ZQAg7tDXGMnKlXKNaUnipfxe1Xr9nCMmM7/4oIdS7W5Ct1/6KHUqoIW29lAUELCBE4cYZgPxZ9GnhAAAAFQDQx55YFHTiJdnADh"
    "YVXSh0lL/3HwAAAIAL+80z49ywjQ/Xs7Ll+f32Z0f3oOtMH14brzv4GABICwmj5OyeOuggchOdN/kD7tZC4ZzZJsYsSJuzGKGIbLTUyc35t7BJ"
    "55EG5Fn9ZGPP9xaq3WhVMAG+QZGPWJdokRlFNHBimLe3VFqkVmvQraGRUdU/jxVdtywLisvuTweUkQAAAIALtGq2WbZirsPmR0+A9I/9Ldcw"
    "9hUT5Tq6+IR+z4/u/5syMaf4dEo+tL8jgVYv9jjSqSVFhffD4EUfMkJ3+KjTpChlSp8UaFO+brUKe4BGShyEHKQQ9iT2ScViJvuO/EEUXfP2"
    "0YfcopnPhexV9A9CNkASnqAazuXPXyffApxxwg==";

// A line of the blob made of these SSH strings.
std::string blob_line(std::string_view type, std::initializer_list<std::string_view> fields) {
  std::vector<uint8_t> blob;
  for (const auto field : fields) {
    const auto n = static_cast<uint32_t>(field.size());
    for (int shift : {24, 16, 8, 0}) blob.push_back(static_cast<uint8_t>(n >> shift));
    blob.insert(blob.end(), field.begin(), field.end());
  }
  return std::string(type) + " " + protocol::base64_encode(blob, true);
}

// The Ed25519 key above with its type inside the blob as a short name.
const std::string kEdShort = [] {
  const auto blob = *protocol::base64_decode(kEdB64, true);
  return blob_line("ssh-ed25519", {"ED25519", std::string_view(reinterpret_cast<const char*>(blob.data()) + 19, 32)});
}();
// A security key (any 32 bytes and an application).
std::string sk_line(std::string_view options) {
  return std::string(options) + blob_line("sk-ssh-ed25519@openssh.com",
                                          {"sk-ssh-ed25519@openssh.com", std::string(32, '\x11'), "ssh:"});
}

// Which releases let the key in from 127.0.0.1 through each line, now:
// a digit per release of 8.0 8.2 8.4 8.7 9.0 9.1 9.6 10.0 10.2, as those
// builds' sshd answered. `make sshd-matrix` asks them the dates, flags,
// masks and blob names again on every run; the option counts were asked
// once, and the security key cannot be offered by the query tool.
TEST(LineVerdict, FollowsTheRelease) {
  const SshdRelease releases[] = {{8, 0}, {8, 2}, {8, 4}, {8, 7}, {9, 0}, {9, 1}, {9, 6}, {10, 0}, {10, 2}};
  auto repeated = [](int n, auto option) {
    std::string field;
    for (int i = 0; i < n; ++i) field += (i ? "," : "") + option(i);
    return field + " ";
  };
  const std::string names = repeated(1026, [](int i) { return fmt::format("environment=\"V{}=1\"", i); });
  const std::string one_name = repeated(1100, [](int) { return std::string("environment=\"V=1\""); });
  const std::string opens = repeated(4098, [](int) { return std::string("permitopen=\"h:1\""); });
  const struct {
    std::string why;
    std::string line;
    std::string admitted;
  } cases[] = {
      {"plain", kEd, "111111111"},
      {"UTC expiry", "expiry-time=\"20991231Z\" " + kEd, "000001111"},
      {"UTC spelled out", "expiry-time=\"20991231utc\" " + kEd, "000001111"},
      {"plain expiry", "expiry-time=\"20991231\" " + kEd, "111111111"},
      {"impossible day read as its first digit", "expiry-time=\"20991299\" " + kEd, "111110000"},
      {"minute 60 read as 6", "expiry-time=\"209912311260\" " + kEd, "111110000"},
      {"past day whose first digit is far", "expiry-time=\"20200199\" " + kEd, "000000000"},
      {"no-touch-required", "no-touch-required " + kEd, "011111111"},
      {"touch-required", "touch-required " + kEd, "011111111"},
      {"verify-required", "verify-required " + kEd, "001111111"},
      {"mask after a space", "from=\"127.0.0.0/ 8\" " + kEd, "111110011"},
      {"mask with a sign", "from=\"127.0.0.0/+8\" " + kEd, "111110011"},
      {"mask longer than the family", "from=\"127.0.0.0/200,127.0.0.1\" " + kEd, "111111100"},
      {"short name inside the blob", kEdShort, "111111100"},
      {"security key", sk_line(""), "011111111"},
      {"ECDSA P-384", kEcdsa384, "111111111"},
      {"RSA of 1024 bits", kRsa, "111111111"},
      {"DSA: the default algorithms refuse it", kDsa, "000000000"},
      {"1026 environment names", names + kEd, "111000000"},
      {"1100 environments of one name", one_name + kEd, "111111111"},
      {"4098 permitopen", opens + kEd, "100000000"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& release : releases) {
      const auto v = judge_line(c.line, kNow, "127.0.0.1", SshdRules{.release = release});
      // A security key's signature is not checked by a query; what counts
      // here is whether the line would let the key in at all.
      got += v.admits_now() ? '1' : '0';
    }
    EXPECT_EQ(got, c.admitted) << c.why;
  }
}

// Not knowing the release: a way in only if every release lets the key in,
// still a way in if any does.
TEST(LineVerdict, AnswersBothWaysForAnUnknownRelease) {
  const struct {
    std::string line;
    bool every, any;
  } cases[] = {
      {kEd, true, true},
      {"expiry-time=\"20991231Z\" " + kEd, false, true},
      {"expiry-time=\"20991299\" " + kEd, false, true},
      {"verify-required " + kEd, false, true},
      {kEdShort, false, true},
      {"expiry-time=\"20200101Z\" " + kEd, false, false},
      {"foo " + kEd, false, false},
      {kDsa, false, false},
  };
  for (const auto& c : cases) {
    const auto v = judge_line(c.line, kNow, "127.0.0.1", SshdRules{});
    EXPECT_EQ(v.admits_now(), c.every) << c.line;
    EXPECT_EQ(v.may_admit_now, c.any) << c.line;
    if (!c.every && c.any) {
      EXPECT_TRUE(v.refusal.ends_with("(on some releases of OpenSSH; which one this sshd is, is not known)") ||
                  v.expired)
          << v.refusal;
    }
  }
  const auto known = judge_line("expiry-time=\"20991231Z\" " + kEd, kNow, "127.0.0.1", SshdRules{.release = {8, 4}});
  EXPECT_EQ(known.refusal, "bad key options: invalid expires time");
  EXPECT_FALSE(known.may_admit_now);
}

// The settings that refuse a key before sshd reads any file.
TEST(LineVerdict, FollowsTheSettings) {
  const SshdRelease r92{9, 2};
  const std::vector<std::string> ed_only{"ssh-ed25519"};
  const std::vector<std::string> with_dss{"ssh-ed25519", "ssh-dss", "rsa-sha2-256"};
  const std::vector<std::string> p256_only{"ecdsa-sha2-nistp256"};
  // The release, PubkeyAuthentication, PubkeyAcceptedAlgorithms (none: the
  // release's default) and RequiredRSASize.
  const struct {
    std::string why;
    std::string line;
    SshdRelease release;
    bool pubkey = true;
    const std::vector<std::string>* algorithms = nullptr;
    unsigned rsa_size = 1024;
    std::string refusal;
  } cases[] = {
      {"defaults", kEd, r92},
      {"PubkeyAuthentication no", kEd, r92, false, nullptr, 1024, "ignored by sshd: PubkeyAuthentication no"},
      {"RSA outside the list", kRsa, r92, true, &ed_only, 1024, "ignored by sshd: PubkeyAcceptedAlgorithms"},
      {"RSA through rsa-sha2-256", kRsa, r92, true, &with_dss},
      {"DSA by default", kDsa, r92, true, nullptr, 1024, "ignored by sshd: PubkeyAcceptedAlgorithms"},
      {"DSA named in the list", kDsa, r92, true, &with_dss},
      {"DSA named on 10.0", kDsa, {10, 0}, true, &with_dss, 1024, "sshd skips the line: OpenSSH 10.0 has no DSA keys"},
      {"another curve than listed", kEcdsa384, r92, true, &p256_only, 1024,
       "ignored by sshd: PubkeyAcceptedAlgorithms"},
      {"RSA under RequiredRSASize", kRsa, r92, true, nullptr, 2048, "ignored by sshd: RequiredRSASize"},
      {"RequiredRSASize before 9.1", kRsa, {9, 0}, true, nullptr, 2048},
      {"security key on 8.0", sk_line(""), {8, 0}, true, nullptr, 1024,
       "sshd skips the line: OpenSSH 8.0 knows no security-key types"},
      {"short name on 10.2", kEdShort, {10, 2}, true, nullptr, 1024,
       "sshd skips the line: OpenSSH 10.2 reads no short type name inside a key"},
      {"settings before options", "foo " + kEd, r92, false, nullptr, 1024, "ignored by sshd: PubkeyAuthentication no"},
  };
  for (const auto& c : cases) {
    SshdRules rules{.release = c.release, .pubkey_authentication = c.pubkey, .required_rsa_size = c.rsa_size};
    if (c.algorithms) rules.accepted_algorithms = *c.algorithms;
    const auto v = judge_line(c.line, kNow, "127.0.0.1", rules);
    EXPECT_EQ(v.refusal, c.refusal) << c.why;
  }
}

// A host-name entry of from=: under UseDNS no sshd matches it against the
// address text and decides; under UseDNS yes only a lookup could tell.
TEST(LineVerdict, HostNamesOfFromFollowUseDns) {
  const struct {
    std::string from;
    FromVerdict without_dns, with_dns;
  } cases[] = {
      {"!localhost,*", FromVerdict::Permits, FromVerdict::CannotTell},
      {"!*.example.com,127.0.0.1", FromVerdict::Permits, FromVerdict::CannotTell},
      {"localhost", FromVerdict::Refuses, FromVerdict::Refuses},
      {"127.0.0.1", FromVerdict::Permits, FromVerdict::Permits},
  };
  for (const auto& c : cases) {
    const std::string line = "from=\"" + c.from + "\" " + kEd;
    EXPECT_EQ(judge_line(line, kNow, "127.0.0.1", SshdRules{.release = {9, 2}}).from, c.without_dns) << c.from;
    EXPECT_EQ(judge_line(line, kNow, "127.0.0.1", SshdRules{.release = {9, 2}, .use_dns = true}).from, c.with_dns)
        << c.from;
  }
}

}  // namespace
}  // namespace ostlink::keys
