// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether some process still has a file open for writing: after a rewrite has
// renamed its twin into place, a writer that opened the old file before (a
// shell's `>>` opens it before `cat` has written a byte) still writes there,
// and what it writes must be carried over until it is done.
namespace ostlink::sys {

enum class OpenWriters { none, some, unknown };

// `fd` is open read-only on the file, and no descriptor of this process has
// it open for writing (that would count as a writer). Where the system cannot
// tell (no leases, another file system), the answer is unknown.
OpenWriters open_writers(int fd);

}  // namespace ostlink::sys
