// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/open_writers.hpp"

namespace ostlink::sys {

// macOS has no leases and no other way to ask; the caller falls back to
// waiting a while for writes that still come.
OpenWriters ReadLease::take(int, ReadLease& lease) {
  lease.release();
  return OpenWriters::unknown;
}

bool ReadLease::broken() const { return true; }

void ReadLease::release() { fd_ = -1; }

OpenWriters open_writers(int) { return OpenWriters::unknown; }

}  // namespace ostlink::sys
