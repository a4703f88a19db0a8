// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many terminal columns a character takes, and which characters never
// belong on a terminal line at all. Our own small table: a name cut to a
// number of columns must never reach the next line, so every doubt is
// settled towards the wider answer.
namespace ostlink::protocol {

// 0 for combining marks and variation selectors that always sit on the
// character before them; 2 for East Asian Wide and Fullwidth characters and
// emoji (whole blocks, even where a few of their characters are narrow);
// 1 for everything else. Control and format characters are the caller's.
int column_width(char32_t c);

// C0, DEL and C1: the bytes that start terminal escape sequences or move
// the cursor.
bool is_control_character(char32_t c);

// Invisible characters that change how the text around them is shown:
// bidirectional overrides, embeddings and isolates, zero-width spaces and
// joiners, the byte order mark, soft hyphens and the other format (Cf)
// characters, and the line and paragraph separators.
bool is_invisible_format(char32_t c);

}  // namespace ostlink::protocol
