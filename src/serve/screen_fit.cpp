// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/screen_fit.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostlink::serve {
namespace {

constexpr unsigned kQuietZone = 4;

unsigned symbol_width(unsigned modules) { return modules + 2 * kQuietZone; }

unsigned display_columns(unsigned modules) {
  return std::max(symbol_width(modules), static_cast<unsigned>(kScanHint.size()));
}

unsigned display_rows(unsigned modules, std::size_t printed_code_length, unsigned columns) {
  // Two module rows per line, the last one paired with a light row.
  const unsigned symbol_lines = (symbol_width(modules) + 1) / 2;
  unsigned rows = 1 + symbol_lines + 1 + 1;  // blank, symbol, hint, cursor
  if (printed_code_length > 0) {
    const std::size_t width = std::max(columns, 1u);
    rows += 1 + static_cast<unsigned>((printed_code_length + width - 1) / width);
  }
  return rows;
}

}  // namespace

std::optional<std::string> screen_warning(unsigned modules, std::size_t printed_code_length,
                                          sys::TerminalSize terminal) {
  if (terminal.columns == 0 || terminal.rows == 0) return std::nullopt;
  const unsigned columns = display_columns(modules);
  if (terminal.columns >= columns && terminal.rows >= display_rows(modules, printed_code_length, terminal.columns)) {
    return std::nullopt;
  }
  // The figures are for a terminal just as wide as the display; a wider one
  // wraps a printed code into fewer lines.
  // Two lines, each within 80 columns, so the warning itself is never cut on
  // the small terminal it is about; --print-code is offered only when it is
  // not already given.
  const char* advice = !symbol_fits_width(modules, terminal) ? "warning: the code is shown as text instead; "
                                                                "enlarge the window to draw it\n"
                        : printed_code_length > 0 ? "warning: enlarge the window to scan it\n"
                                                  : "warning: enlarge the window, or add --print-code to copy the "
                                                    "code as text\n";
  return fmt::format("warning: the QR code needs a terminal of at least {}×{}; this one is {}×{}\n{}", columns,
                     display_rows(modules, printed_code_length, columns), terminal.columns, terminal.rows, advice);
}

bool symbol_fits_width(unsigned modules, sys::TerminalSize terminal) {
  return terminal.columns == 0 || terminal.columns >= symbol_width(modules);
}

}  // namespace ostlink::serve
