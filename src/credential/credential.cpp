// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/credential.hpp"

#include <string>

#include "protocol/utf8.hpp"
#include "sys/random.hpp"
#include "sys/self_exe.hpp"

namespace ostlink::credential {

Result<TemporaryKey> generate_temporary_key() {
  TemporaryKey temp;
  if (auto r = sys::fill_random(temp.seed); !r) return std::unexpected(r.error());
  auto key = ed25519_from_seed(temp.seed);
  if (!key) return std::unexpected(key.error());
  temp.key = std::move(*key);
  return temp;
}

Result<std::string> shell_quote(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (!protocol::is_valid_utf8(raw)) return message_error("pairing paths must be valid UTF-8");
  if (raw.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return message_error("pairing path contains control data");
  }
  // Inside single quotes the shell takes every byte literally except the
  // single quote itself, which is closed, escaped and reopened.
  std::string quoted = "'";
  for (char c : raw) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

Result<std::string> exchange_command(const std::filesystem::path& program,
                                     const std::filesystem::path& socket) {
  auto quoted_program = shell_quote(program);
  if (!quoted_program) return std::unexpected(quoted_program.error());
  auto quoted_socket = shell_quote(socket);
  if (!quoted_socket) return std::unexpected(quoted_socket.error());
  return *quoted_program + " exchange --socket " + *quoted_socket;
}

Result<std::string> exchange_command(const std::filesystem::path& socket) {
  auto program = sys::self_exe();
  if (!program) return std::unexpected(program.error());
  return exchange_command(*program, socket);
}

std::string restricted_entry(std::string_view public_line, std::string_view forced_command,
                             std::string_view expiry_time) {
  // sshd undoes exactly one escape inside a quoted option, a backslash before
  // a double quote, and hands every other byte to the shell as written. So
  // only double quotes are escaped: a doubled backslash would reach the shell
  // doubled and break the single-quoting above. The command always ends in a
  // single quote, so no backslash can end up escaping the closing quote.
  std::string line = "restrict,expiry-time=\"";
  line += expiry_time;
  line += "\",command=\"";
  for (char c : forced_command) {
    if (c == '"') line += '\\';
    line += c;
  }
  line += "\" ";
  line += public_line;
  line += ' ';
  line += kTemporaryMarker;
  return line;
}

}  // namespace ostlink::credential
