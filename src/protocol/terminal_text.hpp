// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one way text from outside reaches the terminal. A host's answer, a
// device's name or an interface name could otherwise clear the screen, move
// the cursor, write the clipboard (OSC 52), reorder what is shown around it
// or draw a line of its own that looks like ours.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostlink::protocol {

// For text that must be shown whole (a refusal message, a relay's error
// output): every control character, the final line feed too, becomes
// "\xHH", and every invisible format character "\u{HHHH}", so the person
// sees that they were there; bad UTF-8 becomes U+FFFD; at most three
// combining marks per character are kept.
std::string visible_controls(std::string_view text);

// For a name shown on one line: control and invisible format characters
// dropped, bad UTF-8 as U+FFFD, at most three combining marks per character,
// cut so it takes at most `max_columns` terminal columns.
std::string terminal_label(std::string_view text, std::size_t max_columns);

// A device's name as the host user sees it and as it is recorded: its normal
// name (protocol/name_form.hpp), or "Unknown device" when nothing visible is
// left.
std::string device_display_name(std::string_view device_name);

}  // namespace ostlink::protocol
