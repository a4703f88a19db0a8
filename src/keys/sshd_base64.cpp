// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's Base64 decoder (b64_pton): white space anywhere, padding only at
// the end, and the bits past the last whole byte zero.
#include "keys/sshd_line.hpp"

#include <array>

namespace ostlink::keys {

std::expected<size_t, DecodeFault> sshd_base64_decode_into(std::string_view text, std::span<uint8_t> out) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  const auto invalid = std::unexpected(DecodeFault::Invalid);
  size_t n = 0;  // bytes in `out`
  int state = 0;
  size_t i = 0;
  bool padded = false;
  // Four characters of the alphabet at a time while there is room: a key's
  // Base64 is nearly always that alone. White space, padding and a wrong
  // character are left to the loop after, character by character.
  for (; i + 4 <= text.size() && n + 3 <= out.size(); i += 4, n += 3) {
    const int a = kValues[static_cast<uint8_t>(text[i])], b = kValues[static_cast<uint8_t>(text[i + 1])];
    const int c = kValues[static_cast<uint8_t>(text[i + 2])], d = kValues[static_cast<uint8_t>(text[i + 3])];
    if ((a | b | c | d) < 0) break;
    out[n] = static_cast<uint8_t>((a << 2) | (b >> 4));
    out[n + 1] = static_cast<uint8_t>(((b & 0x0f) << 4) | (c >> 2));
    out[n + 2] = static_cast<uint8_t>(((c & 0x03) << 6) | d);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (space(c)) continue;
    if (c == '=') {
      padded = true;
      break;
    }
    const int v = kValues[static_cast<uint8_t>(c)];
    if (v < 0) return invalid;
    if (state != 3 && n == out.size()) return std::unexpected(DecodeFault::TooLong);
    switch (state) {
      case 0: out[n++] = static_cast<uint8_t>(v << 2); break;
      case 1:
        out[n - 1] |= static_cast<uint8_t>(v >> 4);
        out[n++] = static_cast<uint8_t>((v & 0x0f) << 4);
        break;
      case 2:
        out[n - 1] |= static_cast<uint8_t>(v >> 2);
        out[n++] = static_cast<uint8_t>((v & 0x03) << 6);
        break;
      case 3: out[n - 1] |= static_cast<uint8_t>(v); break;
    }
    state = (state + 1) % 4;
  }
  // `out` holds one byte more than decoded whenever a group is open: the
  // bits that spilled past the last whole byte.
  if (!padded) {
    if (state != 0) return invalid;
    return n;
  }
  ++i;  // past the first '='
  if (state == 0 || state == 1) return invalid;
  if (state == 2) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return invalid;
    ++i;
  }
  for (; i < text.size(); ++i) {
    if (!space(text[i])) return invalid;
  }
  if (out[n - 1] != 0) return invalid;
  return n - 1;
}

std::optional<std::vector<uint8_t>> sshd_base64_decode(std::string_view text) {
  // Each group of four characters decodes to three bytes, and an open group
  // holds one spilled byte more: never more than this.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  const auto size = sshd_base64_decode_into(text, out);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace ostlink::keys
