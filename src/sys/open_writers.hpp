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

// A read lease on a file: while it is held, nobody can open the file for
// writing, or cut it short by name, without the kernel first telling the
// holder; the opener waits until the lease is given back. So nothing can
// change a file between two moments the lease spans unless broken() says
// someone asked to.
class ReadLease {
 public:
  // Taken on `fd` (as for open_writers) when nobody has the file open for
  // writing: `none` and a held lease; else `some` or `unknown`, and none held.
  static OpenWriters take(int fd, ReadLease& lease);

  ReadLease() = default;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease() { release(); }

  bool held() const { return fd_ >= 0; }
  // Whether someone has begun to open the file for writing since the lease
  // was taken (they wait for release()), or the lease was taken back.
  bool broken() const;
  void release();

 private:
  int fd_ = -1;
};

}  // namespace ostlink::sys
