// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/qr_symbol.hpp"

#include <exception>
#include <string_view>
#include <vector>

namespace ostlink::serve {
namespace {

constexpr int kQuietZone = 4;

bool dark(const qrcodegen::QrCode& symbol, int x, int y) {
  // getModule() already answers "light" outside the symbol, which is the
  // quiet zone.
  return symbol.getModule(x, y);
}

}  // namespace

Result<qrcodegen::QrCode> encode_qr(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // makeSegments() reads a C string; a text with a NUL inside goes in as
    // bytes so nothing after the NUL is dropped.
    const std::string owned(text);
    const std::vector<QrSegment> segments =
        owned.find('\0') == std::string::npos
            ? QrSegment::makeSegments(owned.c_str())
            : std::vector<QrSegment>{QrSegment::makeBytes({owned.begin(), owned.end()})};
    return QrCode::encodeSegments(segments, QrCode::Ecc::LOW, 1, 40, -1, /*boostEcl=*/false);
  } catch (const std::exception& e) {
    return message_error(fmt::format("could not encode pairing QR: {}", e.what()));
  }
}

bool colours_allowed(const std::optional<std::string>& no_color, const std::optional<std::string>& term) {
  if (no_color && !no_color->empty()) return false;
  return term && !term->empty() && *term != "dumb";
}

std::string render_half_blocks(const qrcodegen::QrCode& symbol, bool colours) {
  // Foreground black for the upper halves and full blocks, background white
  // for the rest: the basic eight colours, which every colour terminal has.
  constexpr std::string_view kDarkOnLight = "\x1b[30;47m";
  constexpr std::string_view kReset = "\x1b[0m";
  const int first = -kQuietZone;
  const int last = symbol.getSize() + kQuietZone;  // one past the grid
  std::string text;
  for (int y = first; y < last; y += 2) {
    if (y != first) text += '\n';
    if (colours) text += kDarkOnLight;
    for (int x = first; x < last; ++x) {
      // The grid's row count is odd: its last row pairs with a light row.
      const bool upper = dark(symbol, x, y);
      const bool lower = y + 1 < last && dark(symbol, x, y + 1);
      if (upper && lower) {
        text += "\u2588";
      } else if (upper) {
        text += "\u2580";
      } else if (lower) {
        text += "\u2584";
      } else {
        text += ' ';
      }
    }
    if (colours) text += kReset;
  }
  return text;
}

}  // namespace ostlink::serve
