// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pairing code as a QR symbol and that symbol drawn with half-block
// characters, two module rows per text line, so it fits a terminal and any
// phone camera reads it off the screen.
#include <optional>
#include <string>
#include <string_view>

#include <qrcodegen.hpp>

#include "base/error.hpp"

namespace ostlink::serve {

// Error-correction level L exactly (never raised, even when it would fit the
// same version: a denser symbol is harder to scan), smallest version, mode and
// mask chosen by the encoder.
Result<qrcodegen::QrCode> encode_qr(std::string_view text);

// A quiet zone of 4 light modules on every side; lines joined by line feeds,
// none after the last. The characters draw the dark modules, which is right
// on paper and on a light background. With `colours`, every line is drawn
// black on white and reset at its end: a dark-themed terminal would
// otherwise show the symbol inverted, which many phone scanners cannot read.
std::string render_half_blocks(const qrcodegen::QrCode& symbol, bool colours = false);

// Whether a terminal may be sent colours: not when NO_COLOR is set and not
// empty, nor when TERM is unset or "dumb".
bool colours_allowed(const std::optional<std::string>& no_color, const std::optional<std::string>& term);

}  // namespace ostlink::serve
