// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the host user sees once the credential is live: where the phone will
// connect, as whom, for how long, and the pairing code as a QR symbol drawn
// with half-block characters.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "serve/endpoint/endpoint.hpp"
#include "sys/console.hpp"
#include "sys/terminal.hpp"

namespace ostlink::serve {

// The QR symbol (level L exactly, smallest version, automatic mask) with a
// 4-module quiet zone, two module rows per line, no trailing line feed.
Result<std::string> render_qr(std::string_view code);

struct PairingDisplay {
  AdvertisedEndpoint endpoint;
  std::string ssh_user;
  std::string ssh_host;
  uint16_t ssh_port = 0;
  uint64_t expiry_unix = 0;  // wall-clock seconds
  std::string code;
  bool print_code = false;
  // The size of the terminal the display goes to; absent when it is none.
  std::optional<sys::TerminalSize> terminal;
  // The terminal may be sent colours (NO_COLOR, TERM); used only with one.
  bool colours = false;
};

Result<void> show_pairing(const sys::Console& console, const PairingDisplay& display);
// The same with the wall clock handed in, so the "Expires:" line can be tested.
using WallClock = std::function<Result<uint64_t>()>;
Result<void> show_pairing(const sys::Console& console, const PairingDisplay& display,
                          const WallClock& now);
// Whole seconds since the Unix epoch; an error for a clock set before it.
Result<uint64_t> unix_time_now();
// A new file (never an existing one), mode 0600, holding the code and a line
// feed, synced to disk.
Result<void> write_code_file(const std::filesystem::path& path, std::string_view code);
// Whether write_code_file could make `path` now: no file of that name (not
// even a dangling link), and a directory it may create one in. Asked before
// the run contacts sshd or writes anything, with the same words the write
// would fail with; the write itself still never overwrites.
Result<void> check_code_file_free(const std::filesystem::path& path);

}  // namespace ostlink::serve
