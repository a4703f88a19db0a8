// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/display.hpp"

#include <chrono>

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include "serve/qr_symbol.hpp"
#include "serve/screen_fit.hpp"
#include "sys/fd.hpp"

namespace ostlink::serve {

Result<std::string> render_qr(std::string_view code) {
  auto symbol = encode_qr(code);
  if (!symbol) return std::unexpected(symbol.error());
  return render_half_blocks(*symbol);
}

Result<uint64_t> unix_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (since_epoch.count() < 0) return message_error("system clock is before the Unix epoch");
  return static_cast<uint64_t>(seconds);
}

Result<void> show_pairing(const sys::Console& console, const PairingDisplay& display) {
  return show_pairing(console, display, unix_time_now);
}

Result<void> show_pairing(const sys::Console& console, const PairingDisplay& display,
                          const WallClock& now) {
  // Encode before writing anything, so a code that fits no symbol leaves no
  // half-drawn screen behind.
  auto qr = encode_qr(display.code);
  if (!qr) return std::unexpected(qr.error());
  // Colours only for a terminal that takes them; a file or a pipe gets the
  // plain characters, dark modules drawn.
  const bool colours = display.terminal.has_value() && display.colours;
  const auto modules = static_cast<unsigned>(qr->getSize());
  // A symbol wider than the terminal wraps and cannot be scanned: the code
  // goes out as text instead, as --print-code gives it. One that is only too
  // tall is drawn all the same, since the scrollback may still show it whole.
  const bool drawn = !display.terminal || symbol_fits_width(modules, *display.terminal);
  const bool as_text = display.print_code || !drawn;
  if (display.terminal) {
    // The size named is the one that draws the symbol (with --print-code's
    // text below it when asked for).
    if (auto warning = screen_warning(modules, display.print_code ? display.code.size() : 0, *display.terminal)) {
      if (auto r = console.write_err(*warning); !r) return std::unexpected(r.error());
    }
  }
  const auto& ep = display.endpoint;
  std::string head = "\nOstlink\n\n";
  head += fmt::format("Endpoint: {} ({}, {})\n", ep.label, ep.source, ep.host);
  head += fmt::format("SSH:     {}@{}:{}\n", display.ssh_user, display.ssh_host, display.ssh_port);
  if (auto r = console.write_out(head); !r) return std::unexpected(r.error());
  const auto current = now();
  if (!current) return std::unexpected(current.error());
  const uint64_t left = display.expiry_unix > *current ? display.expiry_unix - *current : 0;
  std::string rest = fmt::format("Expires: {} seconds\n\n", left);
  if (drawn) rest += fmt::format("{}\n", render_half_blocks(*qr, colours));
  rest += fmt::format("{}\n", kScanHint);
  if (as_text) rest += fmt::format("\n{}\n", display.code);
  // sys::Console writes go straight to the descriptor; there is no buffer left to
  // flush once this returns.
  if (auto r = console.write_out(rest); !r) return std::unexpected(r.error());
  return {};
}

Result<void> write_code_file(const std::filesystem::path& path, std::string_view code) {
  // O_EXCL: the code is a live credential, so it never overwrites a file
  // (or follows a link planted where the file should be created).
  const auto what = fmt::format("cannot write {}", path.string());
  auto fd = sys::open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error().about(what));
  std::string content(code);
  content += '\n';
  auto written = sys::write_all(fd->get(), content);
  if (written) written = sys::fsync(fd->get());
  if (written) written = fd->close();
  if (!written) {
    // The file is ours (O_EXCL made it): a half-written code helps no one.
    ::unlink(path.c_str());
    return std::unexpected(written.error().about(what));
  }
  return {};
}

}  // namespace ostlink::serve
