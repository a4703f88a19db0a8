// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "base/audit.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostlink::audit {
namespace {

using sys::LogLevel;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Pins the exact text of the audit lines, and the two helpers that put key types and addresses
// into sshd's words. The line tests give AuditLog a sink that stores what it receives in a vector,
// trigger events and compare whole strings, so a change in field order, quoting or punctuation
// fails as well. The helper tests call plain functions and need no log.
constexpr std::string_view kFingerprint = "SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk";
// The tables below spell out this path and the fingerprint in full, so a change to either constant
// must be made in the expected lines too.
const std::filesystem::path kFile = "/home/alice/.ssh/authorized_keys";

// Builds a log whose sink appends to `lines`. The vector is captured by reference, so it must
// outlive the log.
AuditLog capturing(Lines& lines, std::string account = "alice") {
  return AuditLog(std::move(account), [&lines](LogLevel level, std::string_view line) {
    // The text arrives as a view; the copy keeps it valid after the sink returns.
    lines.emplace_back(level, std::string(line));
  });
}

// The exact wording an administrator greps for, one row per event: a changed
// word, a lost field or a level mixed up would break the trail.
TEST(AuditLog, WritesOneLinePerEvent) {
  // The base request, complete except for limits. Each of the two copies below changes one field,
  // so what differs in their lines comes from that field. The apostrophe in the name must come
  // through unescaped.
  const Request device{.device_name = "Alice's iPhone", .algorithm = "ssh-ed25519", .fingerprint = kFingerprint,
                       .source = "192.0.2.7 port 50122"};
  Request no_source = device;
  // Without a source the whole "from ADDR port P" part goes, and "for alice" is followed directly
  // by the colon.
  no_source.source.reset();
  Request limited = device;
  // Limits appear word for word after the approval. When the key was already present the same text
  // must stand inside "limits not applied (...)", so that nobody reads the line as a restriction
  // in force.
  limited.limits = "for 7 days, until 2027-01-10 14:00 UTC; only from 192.0.2.0/24; terminal only";
  // Each row pairs an event with the level and the line it must give. The event takes the log as
  // an argument because every row gets a new one; the requests it captures by reference live until
  // the test ends.
  const struct {
    const char* why;
    std::function<void(const AuditLog&)> event;
    // Notice for enrolling, refusing and removing a key, Info for the pairing window and swept
    // credentials, Warning for another user on the socket, Error for a key that was approved but
    // not added.
    LogLevel level;
    // Times are given in seconds since the epoch and expected in UTC: 1798761600 is 20819 days of
    // 86400 seconds, which is 2027-01-01T00:00:00Z. The swept rows pin the plural: 1 credential, 3
    // credentials.
    std::string line;
  } cases[] = {
      {"approved at the prompt", [&](const AuditLog& a) { a.enrolled(device, kFile, Approver::HostUser, false); },
       LogLevel::Notice,
       "enrolled ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from 192.0.2.7 port 50122: "
       "device \"Alice's iPhone\", approved at the terminal, file \"/home/alice/.ssh/authorized_keys\""},
      {"approved by --yes, already there, address unknown",
       [&](const AuditLog& a) { a.enrolled(no_source, kFile, Approver::YesOption, true); }, LogLevel::Notice,
       "enrolled ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice: device \"Alice's iPhone\", "
       "approved by --yes, key already present, file \"/home/alice/.ssh/authorized_keys\""},
      {"enrolled with limits", [&](const AuditLog& a) { a.enrolled(limited, kFile, Approver::HostUser, false); },
       LogLevel::Notice,
       "enrolled ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from 192.0.2.7 port 50122: "
       "device \"Alice's iPhone\", approved at the terminal, limits: for 7 days, until 2027-01-10 14:00 UTC; only "
       "from 192.0.2.0/24; terminal only, file \"/home/alice/.ssh/authorized_keys\""},
      {"limits asked for, but the key was already there",
       [&](const AuditLog& a) { a.enrolled(limited, kFile, Approver::YesOption, true); }, LogLevel::Notice,
       "enrolled ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from 192.0.2.7 port 50122: "
       "device \"Alice's iPhone\", approved by --yes, key already present, limits not applied (for 7 days, until "
       "2027-01-10 14:00 UTC; only from 192.0.2.0/24; terminal only), file \"/home/alice/.ssh/authorized_keys\""},
      {"refused by the host user",
       [&](const AuditLog& a) { a.refused(device, kFile, "the host user rejected enrollment"); }, LogLevel::Notice,
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from 192.0.2.7 port 50122: "
       "device \"Alice's iPhone\", the host user rejected enrollment, file \"/home/alice/.ssh/authorized_keys\""},
      {"refused before the key was read",
       [&](const AuditLog& a) { a.refused({.device_name = ""}, kFile, "SSH public key is malformed"); },
       LogLevel::Notice,
       "refused a request for alice: device \"Unknown device\", SSH public key is malformed, "
       "file \"/home/alice/.ssh/authorized_keys\""},
      {"a request that could not be read at all",
       [&](const AuditLog& a) { a.refused({}, kFile, "request is not valid JSON"); }, LogLevel::Notice,
       "refused a request for alice: request is not valid JSON, file \"/home/alice/.ssh/authorized_keys\""},
      {"approved but not added",
       [&](const AuditLog& a) { a.enroll_failed(no_source, kFile, "No space left on device (os error 28)"); },
       LogLevel::Error,
       "could not enroll ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice: device \"Alice's "
       "iPhone\", \"No space left on device (os error 28)\", file \"/home/alice/.ssh/authorized_keys\""},
      {"another user on the socket", [&](const AuditLog& a) { a.refused_peer(1001, kFile); }, LogLevel::Warning,
       "refused a pairing connection from another user (uid 1001) for alice, file \"/home/alice/.ssh/authorized_keys\""},
      {"window opened", [&](const AuditLog& a) { a.window_opened(kFile, 1798761600); }, LogLevel::Info,
       "pairing window opened for alice: open until 2027-01-01T00:00:00Z, file \"/home/alice/.ssh/authorized_keys\""},
      {"window ended", [&](const AuditLog& a) { a.window_ended(kFile, "cancelled by SIGTERM"); }, LogLevel::Info,
       "pairing window ended for alice: cancelled by SIGTERM, file \"/home/alice/.ssh/authorized_keys\""},
      {"removed by its record, with --force",
       [&](const AuditLog& a) { a.removed({"ssh-ed25519", kFingerprint, "Alice's iPhone", "phone@x"}, kFile, true); },
       LogLevel::Notice,
       "removed ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice: device \"Alice's iPhone\", "
       "file \"/home/alice/.ssh/authorized_keys\", with --force"},
      {"removed, no record: its comment",
       [&](const AuditLog& a) { a.removed({"rsa-sha2-512", kFingerprint, {}, "bob@laptop"}, kFile, false); },
       LogLevel::Notice,
       "removed RSA SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice: comment \"bob@laptop\", "
       "file \"/home/alice/.ssh/authorized_keys\""},
      {"removed, neither record nor comment",
       [&](const AuditLog& a) { a.removed({"ssh-ed25519", kFingerprint, {}, " \x07 "}, kFile, false); },
       LogLevel::Notice,
       "removed ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice: no name, "
       "file \"/home/alice/.ssh/authorized_keys\""},
      {"one credential swept", [&](const AuditLog& a) { a.swept(1, kFile); }, LogLevel::Info,
       "removed 1 stale pairing credential for alice, file \"/home/alice/.ssh/authorized_keys\""},
      {"several swept", [&](const AuditLog& a) { a.swept(3, kFile); }, LogLevel::Info,
       "removed 3 stale pairing credentials for alice, file \"/home/alice/.ssh/authorized_keys\""},
  };
  for (const auto& c : cases) {
    // Puts the row's description into a failure message, which would otherwise show only the
    // loop's line.
    SCOPED_TRACE(c.why);
    // New for each row, so the count below speaks of this event alone.
    Lines lines;
    // The temporary log lives until the end of this statement, long enough for the event to write
    // through it.
    c.event(capturing(lines));
    // ASSERT leaves the test when it fails, so lines[0] is not read from an empty vector. It also
    // catches an event that writes twice.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.level);
    EXPECT_EQ(lines[0].second, c.line);
  }
}

// A hostile phone names itself to forge a line, move the cursor of whoever
// reads the log, or close the quotes and add fields; a path or an account
// with a line feed would split the line. None of it reaches the log as is.
TEST(AuditLog, NoOutsideTextActsOnTheLog) {
  // Each row puts awkward text into one or more of the four outside fields and keeps the rest
  // plain. Names are cleaned, whereas accounts, addresses and paths have their control characters
  // spelled out, so the original can still be told from the line.
  const struct {
    const char* why;
    // The first name is written as two literals because a hex escape takes every hex digit that
    // follows: joined up, the "e" of "enoz" would become part of \xae. Its escape, bell and
    // direction override vanish and a space stands where the line feed was. A broken UTF-8 byte
    // turns into U+FFFD, the bytes ef bf bd.
    std::string name;
    // The account and the source stand in the line without quotes; a line feed in them becomes the
    // four characters \x0a and a carriage return \x0d.
    std::string account;
    std::string source;
    // Quoted like the name, with quotes and backslashes escaped. A backslash already in the path
    // is doubled, so the typed text \x0a comes out as \\x0a and a real line feed as \x0a, and the
    // two cannot be confused.
    std::filesystem::path file;
    std::string line;
  } cases[] = {
      {"escape sequence, bell, line feed and RTL override in the name",
       "Eve\x1b[2J\x07\nphone \xe2\x80\xae" "enoz", "alice", "::1 port 22", "/k",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from ::1 port 22: "
       "device \"Eve[2J phone enoz\", r, file \"/k\""},
      {"quotes and backslash cannot close the name",
       "x\", approved at the terminal, file /etc/passwd\\", "alice", "::1 port 22", "/k",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from ::1 port 22: "
       "device \"x\\\", approved at the terminal, file /etc/passwd\\\\\", r, file \"/k\""},
      {"line feeds in the path, account and address are spelled out", "p", "al\nice", "1.2.3.4\r port 1",
       "/tmp/a\nfake line",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for al\\x0aice from 1.2.3.4\\x0d port "
       "1: device \"p\", r, file \"/tmp/a\\x0afake line\""},
      {"a path that reads as a second file field", "p", "alice", "::1 port 22", "/home/we\"ird, file /etc/shadow/k",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from ::1 port 22: "
       "device \"p\", r, file \"/home/we\\\"ird, file /etc/shadow/k\""},
      {"a backslash in the path stays apart from a spelt-out control", "p", "alice", "::1 port 22", "/a\\x0a\nb",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from ::1 port 22: "
       "device \"p\", r, file \"/a\\\\x0a\\x0ab\""},
      {"bad UTF-8 in the name", "caf\xc3", "alice", "::1 port 22", "/k",
       "refused ED25519 SHA256:pb5K+Wf2CSeq8m9Awk0qdQhH6BAzDaszRO2Zdv/wNwk for alice from ::1 port 22: "
       "device \"caf\xef\xbf\xbd\", r, file \"/k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Lines lines;
    // The reason is a fixed "r", so the rows differ only in the outside text.
    capturing(lines, c.account)
        .refused({.device_name = c.name, .algorithm = "ssh-ed25519", .fingerprint = kFingerprint, .source = c.source},
                 c.file, "r");
    ASSERT_EQ(lines.size(), 1u);
    // Only the text is compared; the level of a refusal is pinned by the table in the test above.
    EXPECT_EQ(lines[0].second, c.line);
  }
}

// A long name is cut as on the terminal, and a recorded name or comment read
// back from the file by `remove` is cleaned the same way.
TEST(AuditLog, CutsAndCleansRemovedNamesAsOnTheTerminal) {
  // Both events go through one log, so their order here is the order of the lines checked below.
  Lines lines;
  const auto log = capturing(lines);
  // 200 letters, well over the cut, which leaves 80 with nothing added to mark it.
  log.removed({"ssh-ed25519", kFingerprint, std::string(200, 'n'), ""}, "/k", false);
  // With no recorded name the comment is used instead. Only the escape and bell characters go; the
  // printable rest of the sequence stays as harmless text.
  log.removed({"ssh-ed25519", kFingerprint, {}, "evil\x1b]52;c;aGk=\x07"}, "/k", false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "removed ED25519 " + std::string(kFingerprint) + " for alice: device \"" +
                                 std::string(80, 'n') + "\", file \"/k\"");
  EXPECT_EQ(lines[1].second,
            "removed ED25519 " + std::string(kFingerprint) + " for alice: comment \"evil]52;c;aGk=\", file \"/k\"");
}

// Code without a session around it (unit tests of the approval) must not
// write into the machine's auth log.
TEST(AuditLog, DefaultWritesNowhere) {
  const AuditLog log;
  // The test passes by getting past this call; there is no line to compare.
  log.swept(1, "/k");  // would crash on an empty sink if it tried
}

// sshd's "Accepted publickey ... ssh2: ED25519 SHA256:..." names the type in
// its own words; ours must match it so one grep finds both lines.
TEST(SshdKeyType, NamesTypesAsSshdLogsThem) {
  // The curve size is dropped, so nistp256 and nistp521 are both ECDSA, while security keys gain
  // "-SK" and certificates "-CERT". Case counts: "SSH-ED25519" is as unknown as an empty type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ssh-ed25519", "ED25519"},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"ecdsa-sha2-nistp256", "ECDSA"},
      {"ecdsa-sha2-nistp521", "ECDSA"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"},
      {"ssh-rsa", "RSA"},
      {"ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT"},
      {"ssh-dss", "DSA"},
      {"SSH-ED25519", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(sshd_key_type(type), name);
  }
}

// SSH_CONNECTION as sshd sets it becomes the "ADDR port P" of sshd's own
// lines; anything else is no address rather than a wrong one.
TEST(SourceFromSshConnection, ReadsSshdsVariable) {
  // Only the first two fields, the client's address and port, are needed; the server's may be
  // absent. The port must be a number no greater than 65535, so 65536, -1 and the word "port" give
  // nothing, and a leading space means an empty address.
  const struct {
    std::string_view text;
    std::optional<std::string> source;
  } cases[] = {
      {"192.0.2.7 50122 192.0.2.1 22", "192.0.2.7 port 50122"},
      {"::1 40000 ::1 2222", "::1 port 40000"},
      {"192.0.2.7 50122", "192.0.2.7 port 50122"},
      {"", std::nullopt},
      {"192.0.2.7", std::nullopt},
      {" 50122 192.0.2.1 22", std::nullopt},
      {"192.0.2.7 port 192.0.2.1 22", std::nullopt},
      {"192.0.2.7 65536 192.0.2.1 22", std::nullopt},
      {"192.0.2.7 -1 192.0.2.1 22", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so an empty string in place of nullopt would fail.
    EXPECT_EQ(source_from_ssh_connection(c.text), c.source);
  }
}

}  // namespace
}  // namespace ostlink::audit
