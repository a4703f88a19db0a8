// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/bare_key.hpp"

#include "protocol/public_key.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

// Turns one line of text into a loaded public key and a rebuilt line, or an error. The text is
// trimmed, bounded in size and screened for control characters, then split at spaces into type,
// base64 and optional comment. The key is imported and exported again, so the returned line
// carries the library's own base64 spelling, not the input's.
constexpr size_t kMaxKeyLineBytes = 4096;

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    auto cp = next_code_point(text);
    if (!cp) return true;  // not text at all: refuse like a control byte
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::expected<BareKey, ProtocolError> parse_bare_public_key(std::string_view text) {
  const std::string_view line = trim_unicode(text);
  if (line.empty() || line.size() > kMaxKeyLineBytes) return std::unexpected(ProtocolError::malformed_key());
  if (has_control_character(line)) return std::unexpected(ProtocolError::malformed_key());

  // "type SP base64 [SP comment]"
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected(ProtocolError::unsupported_key());
  const std::string type(line.substr(0, sp1));
  std::string_view rest = line.substr(sp1);
  // With no non-space left the search gives npos, and the clamp keeps remove_prefix inside the
  // view. Runs of spaces between fields vanish this way, while spaces inside the comment stay.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const auto sp2 = rest.find(' ');
  const std::string b64(rest.substr(0, sp2));
  std::string_view comment = sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2);
  comment.remove_prefix(std::min(comment.find_first_not_of(' '), comment.size()));

  auto key = import_public_key(type, b64);
  if (!key) return std::unexpected(ProtocolError::unsupported_key());

  char* exported = nullptr;
  if (ssh_pki_export_pubkey_base64(key->get(), &exported) != SSH_OK || exported == nullptr) {
    return std::unexpected(ProtocolError::malformed_key());
  }
  std::string canonical = type + " " + exported;
  // libssh allocated this text, so libssh must free it, and only after canonical has copied it.
  ssh_string_free_char(exported);
  if (!comment.empty()) {
    canonical += ' ';
    canonical += comment;
  }
  return BareKey{std::move(canonical), std::move(*key)};
}

}  // namespace ostlink::protocol
