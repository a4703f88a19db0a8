// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/base64.hpp"

#include <array>

namespace ostlink::protocol {
namespace {

// Converts between bytes and Base64 text. The encoder indexes one alphabet and the decoder uses a
// reverse table built from it at compile time, so the two cannot drift apart. base64_decode only
// supplies a buffer; the checks on the text sit in base64_decode_into.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A table, not a search: the store decodes one key per authorized_keys line.
constexpr auto kValues = [] {
  std::array<int8_t, 256> values{};
  // -1 marks a byte outside the alphabet. "=" is one of them, so padding left in the text is
  // refused by the decoding loop.
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// Plain char may be signed, and without the cast a byte from 0x80 up would index before the table.
int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, bool pad) {
  // Every key line read costs one or two of these: one allocation each.
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    const char quad[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                          kAlphabet[n & 63]};
    out.append(quad, 4);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<size_t> base64_decode_into(std::string_view text, bool padded, std::span<uint8_t> out) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // One leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Two leftover characters give one byte and three give two: 7 characters make 3 + 2 = 5 bytes.
  // Checking this first keeps the loop's writes inside `out`.
  const size_t length = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (length > out.size()) return std::nullopt;
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "TQ" gives 19 * 64 + 16 = 1232, so byte 77 and remainder 0; "TR" gives 1233, the same byte
  // with remainder 1, and is refused here. By then `out` has already been written to.
  if (acc != 0) return std::nullopt;  // non-zero unused bits
  return written;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, bool padded) {
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  const auto written = base64_decode_into(text, padded, out);
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

}  // namespace ostlink::protocol
