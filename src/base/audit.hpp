// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The audit trail beside sshd's: one system-log line for every change to who
// may log in (a device enrolled or refused, keys removed, stale pairing
// credentials swept) and for each pairing window, so that the fingerprint in
// sshd's "Accepted publickey" line can be traced back to when it was enrolled,
// from where, under which name and how it was approved.
//
// Every text from outside (a device's name, a key's comment, a path, an error)
// is cleaned here as it is for the terminal, so a hostile phone cannot write a
// line of its own into the log. Writing never fails a caller: the outcome of a
// command does not depend on whether a log daemon listens.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/system_log.hpp"

namespace ostlink::audit {

using Sink = std::function<void(sys::LogLevel, std::string_view)>;

// One enrollment request as far as it got. `algorithm` and `fingerprint` stay
// empty until the key has passed the bare-key rule.
struct Request {
  // As the device sent it; none when the request could not be read at all.
  std::optional<std::string_view> device_name;
  std::string_view algorithm;    // "ssh-ed25519"
  std::string_view fingerprint;  // "SHA256:..."
  // Where the device connected from, as "ADDR port P" when it is known: the
  // relay is the only one who sees it, and a relay that does not pass it on
  // leaves it out of the line rather than guessing.
  std::optional<std::string_view> source;
  // The limits the key is enrolled with, in words; empty: none.
  std::string_view limits;
};

enum class Approver { HostUser, YesOption };

// One key line that `remove` took out.
struct RemovedKey {
  std::string_view algorithm;
  std::string_view fingerprint;
  std::optional<std::string_view> recorded_name;  // ostlink's record, when there is one
  std::string_view comment;                        // the key's own comment otherwise
};

// Who the lines are about comes in once; where they go comes in as a sink, so
// a test reads exactly what the daemon would get.
class AuditLog {
 public:
  // Writes nothing: for code that runs without a session around it (tests).
  AuditLog() = default;
  AuditLog(std::string account, Sink sink) : account_(std::move(account)), sink_(std::move(sink)) {}
  // The system log, for `account` (the effective user).
  static AuditLog system(std::string account) { return {std::move(account), sys::write_system_log}; }

  void window_opened(const std::filesystem::path& file, int64_t until_unix) const;
  // `how`: "a device enrolled", "expired", "cancelled by SIGINT".
  void window_ended(const std::filesystem::path& file, std::string_view how) const;
  // Ended by an error, whose text is quoted.
  void window_failed(const std::filesystem::path& file, std::string_view error) const;
  void enrolled(const Request& request, const std::filesystem::path& file, Approver approver,
                bool already_present) const;
  void refused(const Request& request, const std::filesystem::path& file, std::string_view reason) const;
  // Approved, but the key could not be added.
  void enroll_failed(const Request& request, const std::filesystem::path& file, std::string_view error) const;
  void refused_peer(uint32_t uid, const std::filesystem::path& file) const;
  void removed(const RemovedKey& key, const std::filesystem::path& file, bool force) const;
  void swept(size_t count, const std::filesystem::path& file) const;

 private:
  void write(sys::LogLevel level, const std::string& line) const;

  std::string account_;
  Sink sink_;
};

// How sshd names a key's type in its log ("ED25519", "RSA", "ECDSA-SK"),
// from the type as an authorized_keys line writes it; "unknown" for others.
std::string_view sshd_key_type(std::string_view algorithm);

// "ADDR port P" from SSH_CONNECTION's "ADDR PORT LOCAL_ADDR LOCAL_PORT", as
// sshd's own lines write the client; nullopt when the text is not of that form.
std::optional<std::string> source_from_ssh_connection(std::string_view ssh_connection);

// The name of the signal that ended a window, as the log should show it.
std::string signal_name(int signal_number);

}  // namespace ostlink::audit
