// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// An authorized_keys line read with sshd's own grammar, byte for byte: what
// decides a login is how sshd reads the file, not how a stricter reader would
// like it written. What ostlink writes stays canonical; this is only for
// reading what is already there, from any tool.
//
// - the line ends at its first NUL byte;
// - fields are split on space and TAB only (no other white space);
// - a line is first read as a bare key, and only when that fails as an
//   options field (ended by the first space or TAB outside double quotes,
//   where \" is stepped over) followed by a key;
// - the key type name is any name sshd's key table knows, including the
//   signature names of RSA, certificate names and ssh-dss;
// - the Base64 is decoded as OpenSSH's b64_pton decodes it: \n \r \v \f are
//   skipped anywhere, padding is mandatory, unused bits must be zero;
// - the blob must parse completely, as the type the line names.
// The key's identity is its blob written back canonically, so two spellings
// of one key are one key.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostlink::keys {

enum class KeyKind { Ed25519, Ed25519Sk, Ecdsa, EcdsaSk, Rsa, Dsa };

// A public key as sshd compares keys: its kind and its canonical blob (the
// blob ssh-keygen writes and fingerprints).
struct SshdKey {
  KeyKind kind = KeyKind::Ed25519;
  std::vector<uint8_t> blob;

  // The canonical algorithm name ("ssh-rsa" also for an rsa-sha2-512 line).
  std::string_view type_name() const;
  // "type base64", the comment-less canonical text.
  std::string identity() const;
  // "SHA256:..." of the canonical blob, as ssh-keygen -l shows it.
  std::string fingerprint() const;
  bool operator==(const SshdKey&) const = default;
};

struct SshdLine {
  // From the options field's start to the end of the line: sshd parses the
  // options out of this text (a quoted value may run past the field). Empty
  // when the line read as a bare key.
  std::string_view options_text;
  std::string_view options;  // the options field alone
  std::string_view type;     // the key type name as the line writes it
  SshdKey key;
  std::string_view comment;  // after the key, separators and line ending cut
  // The blob names its type by a short name ("ED25519"): OpenSSH up to 9.8
  // reads that, later releases skip the line.
  bool blob_short_name = false;
};

// Why sshd reads no key from a line; `text` is a short lower-case phrase.
struct NoKey {
  std::string text;
};

// The part of `line` sshd looks at: everything before the first NUL, with
// the line feed still on (as getline leaves it).
std::string_view sshd_visible(std::string_view line);

// Where the field at the start of `text` ends: at its first space or TAB,
// or at its end. Eight bytes are looked at a time, as every line of a large
// file is split so, several times over.
size_t sshd_field_end(std::string_view text);

// True when sshd skips the line without reading it: after leading spaces
// and TABs it is empty or starts with '#'. `line` is already cut at NUL.
bool sshd_skips(std::string_view line);

// Reads one line (with or without its line feed) as sshd does. A line sshd
// skips as blank or comment is a NoKey too.
std::expected<SshdLine, NoKey> read_sshd_line(std::string_view line);

// b64_pton: nullopt where OpenSSH's decoder fails.
std::optional<std::vector<uint8_t>> sshd_base64_decode(std::string_view text);
// The same into `out`, for a quick look at many short texts: the number of
// bytes decoded, or why there are none. Text that ends in padding needs one
// byte of room more than it decodes to.
enum class DecodeFault { Invalid, TooLong };
std::expected<size_t, DecodeFault> sshd_base64_decode_into(std::string_view text, std::span<uint8_t> out);

// Parses a key blob the way sshd's key reader does for the type `line_type`
// names (nullopt: not a plain key type sshd knows). The error says why.
std::expected<SshdKey, NoKey> parse_sshd_blob(std::string_view line_type, std::span<const uint8_t> blob);

// Whether parse_sshd_blob may read a key from `blob` for some line type: it
// starts with the name of a plain key type sshd knows. False settles that no
// line type reads a key from it.
bool sshd_blob_may_hold_key(std::span<const uint8_t> blob);
// Whether the blob names its type by a short name ("ED25519"), which only
// some releases take.
bool sshd_blob_names_short(std::span<const uint8_t> blob);

// Whether sshd knows `name` as a key type at the start of a line.
bool is_sshd_key_type(std::string_view name);
bool is_sshd_certificate_type(std::string_view name);
// Whether a line naming `line_type` reads a key whose canonical name is
// `canonical` (e.g. "rsa-sha2-512" reads "ssh-rsa" keys).
bool sshd_type_reads_as(std::string_view line_type, std::string_view canonical);
// The end of the options field at the start of `cp` (the first space or TAB
// outside double quotes, \" stepped over); nullopt when it ends inside quotes.
std::optional<size_t> sshd_options_end(std::string_view cp);

}  // namespace ostlink::keys
