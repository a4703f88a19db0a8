// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/base45.hpp"

namespace ostlink::protocol {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// A plain search is enough: codes are a few hundred characters at most.
std::optional<unsigned> value_of(char c) {
  const auto pos = kAlphabet.find(c);
  if (pos == std::string_view::npos) return std::nullopt;
  return static_cast<unsigned>(pos);
}

}  // namespace

std::string base45_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3 + bytes.size() % 2 * 2);
  size_t i = 0;
  for (; i + 2 <= bytes.size(); i += 2) {
    const unsigned n = bytes[i] * 256u + bytes[i + 1];
    out += kAlphabet[n % 45];
    out += kAlphabet[n / 45 % 45];
    out += kAlphabet[n / 2025];
  }
  if (i < bytes.size()) {
    const unsigned n = bytes[i];
    out += kAlphabet[n % 45];
    out += kAlphabet[n / 45];
  }
  return out;
}

std::optional<std::vector<uint8_t>> base45_decode(std::string_view text) {
  if (text.size() % 3 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 3 * 2 + 1);
  while (!text.empty()) {
    const size_t group = text.size() >= 3 ? 3 : 2;
    unsigned n = 0;
    unsigned weight = 1;
    for (size_t k = 0; k < group; ++k) {
      // Bytes outside ASCII are never in the alphabet, so the search refuses
      // them along with every other stray character.
      const auto v = value_of(text[k]);
      if (!v) return std::nullopt;
      n += *v * weight;
      weight *= 45;
    }
    if (group == 3) {
      if (n > 0xFFFF) return std::nullopt;
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n & 0xFF));
    } else {
      if (n > 0xFF) return std::nullopt;
      out.push_back(static_cast<uint8_t>(n));
    }
    text.remove_prefix(group);
  }
  return out;
}

}  // namespace ostlink::protocol
