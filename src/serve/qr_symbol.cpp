#include "serve/qr_symbol.hpp"

#include <exception>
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

std::string render_half_blocks(const qrcodegen::QrCode& symbol) {
  const int first = -kQuietZone;
  const int last = symbol.getSize() + kQuietZone;  // one past the grid
  std::string text;
  for (int y = first; y < last; y += 2) {
    if (y != first) text += '\n';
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
  }
  return text;
}

}  // namespace ostlink::serve
