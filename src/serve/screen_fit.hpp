// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether the pairing display leaves the whole QR symbol on screen. A symbol
// cut at the top or wrapped at the side cannot be scanned, and nothing on the
// screen would say why; so `serve` warns before drawing it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sys/terminal.hpp"

namespace ostlink::serve {

// The line below the symbol.
inline constexpr std::string_view kScanHint = "Scan with Ostrel. Press Ctrl-C to cancel.";

// The warning line (with its line feed) when the terminal cannot show, below
// the "Expires:" line: a blank line, the symbol of `modules` × `modules` with
// its quiet zone, the scan hint, with --print-code a blank line and the code
// (`printed_code_length` characters, 0 when not printed, wrapped at the
// terminal's width), and the line the cursor then rests on. Nothing when it
// fits or when the terminal's size is unknown (0).
std::optional<std::string> screen_warning(unsigned modules, std::size_t printed_code_length,
                                          sys::TerminalSize terminal);

// Whether the symbol of `modules` × `modules` (with its quiet zone) fits the
// terminal's width. A symbol wider than the terminal wraps into one that no
// phone can scan, so the code is then shown as text instead. True when the
// width is unknown (0).
bool symbol_fits_width(unsigned modules, sys::TerminalSize terminal);

}  // namespace ostlink::serve
