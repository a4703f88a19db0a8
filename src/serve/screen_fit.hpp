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

// Columns the display needs: the symbol of `modules` × `modules` with its
// quiet zone, or the scan hint when that is wider.
unsigned display_columns(unsigned modules);

// Rows a terminal `columns` wide needs below the "Expires:" line: the blank
// line above the symbol, the symbol, the scan hint, with --print-code a blank
// line and the code (wrapped at `columns`, 0 when not printed), and the line
// the cursor then rests on.
unsigned display_rows(unsigned modules, std::size_t printed_code_length, unsigned columns);

// The warning line (with its line feed) when the terminal is too small for
// the display; nothing when it fits or when its size is unknown (0).
std::optional<std::string> screen_warning(unsigned modules, std::size_t printed_code_length,
                                          sys::TerminalSize terminal);

}  // namespace ostlink::serve
