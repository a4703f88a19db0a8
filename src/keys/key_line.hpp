// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading authorized_keys lines: which key a line holds, the options before it
// and the comment after it, and whether it holds a given key. A line holds a
// key by its key identity alone; options and comments never take part.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sys/ssh.hpp"

namespace ostlink::keys {

// The entry's key written back without comment: "type base64". Options and
// comments never take part in comparing entries.
Result<std::string> entry_key_identity(std::string_view entry);

// One line read whole. The views point into the text given to read_key_line.
struct KeyLine {
  std::string_view options;  // empty for a bare key
  std::string type;          // the algorithm name as the line writes it
  sys::SshKey key;
  std::string_view comment;  // what follows the key data, trimmed
};

// Reads a line exactly as entry_key_identity does (a bare key first, else an
// options field and a key); the error is the reason the line holds no key.
std::expected<KeyLine, std::string> read_key_line(std::string_view entry);

// What `list` shows of a line: the same reading as read_key_line, with the
// key's fingerprint in place of the key.
struct KeyLineSummary {
  std::string_view options;
  std::string type;
  std::string fingerprint;
  std::string_view comment;
};
// An Ed25519 key in its one canonical form is read without the key library,
// which takes any 32 bytes for such a key; every other line goes through it.
std::expected<KeyLineSummary, std::string> summarize_key_line(std::string_view entry);

// Tells whether lines hold one key as sshd reads them (read_sshd_line), in
// whatever spelling, but without parsing the lines whose bytes settle it. A
// file of 100,000 keys is compared in a few milliseconds.
class IdentityMatcher {
 public:
  static Result<IdentityMatcher> for_entry(std::string_view entry);

  bool matches(std::string_view line) const;
  const std::string& identity() const { return identity_; }

 private:
  enum class Verdict { Same, Different, NotBare, Unsure };
  Verdict quick_verdict(std::string_view cp) const;

  std::string identity_;  // canonical
  std::string type_;
  std::string base64_;
  std::vector<uint8_t> blob_;
};

}  // namespace ostlink::keys
