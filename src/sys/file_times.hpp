// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file's last data change and last status change, to the nanosecond where
// the system keeps them: two readings that differ mean someone wrote.
#include <cstdint>

#include <sys/stat.h>

namespace ostlink::sys {

struct FileTimes {
  int64_t modified_sec = 0;
  long modified_nsec = 0;
  int64_t changed_sec = 0;
  long changed_nsec = 0;
  bool operator==(const FileTimes&) const = default;
};

FileTimes file_times(const struct stat& st);

}  // namespace ostlink::sys
