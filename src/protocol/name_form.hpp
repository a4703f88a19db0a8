// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one form in which a device's name (and a device's key comment) is
// recorded and compared. A phone chooses its own name, so two names that a
// person cannot tell apart on the terminal must be one name to us: invisible
// characters go, every kind of white space is one space, and composed and
// decomposed accents are the same letters (Unicode NFC, by utf8proc).
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::protocol {

// Outside text as it is written down: bad UTF-8 as U+FFFD, control and
// invisible format characters (bidi controls, zero-width characters, line
// and paragraph separators) dropped, each run of white space one space, none
// at either end, at most three marks on one character, NFC. Idempotent.
std::string normal_text(std::string_view text);

// A device's name: normal_text cut to 80 terminal columns (wide characters
// count two). Empty when nothing visible is left.
std::string normal_name(std::string_view name);

// For near misses only, never to select: compatibility forms folded (NFKC),
// case folded, and curly or other typographic quotes as ASCII ones, so
// "Alice’s IPHONE" and "alice's iphone" meet.
std::string loose_form(std::string_view text);

// Why a normal name could pass for another field of `ostlink list` (a key's
// fingerprint, a hand-added key's comment in parentheses, a mark in
// brackets), or nullopt when it cannot.
std::optional<std::string_view> impersonated_field(std::string_view normal);

}  // namespace ostlink::protocol
