// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file's last data change and last status change, to the nanosecond where
// the system keeps them: two readings that differ mean someone wrote.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <sys/stat.h>

namespace ostlink::sys {

struct FileTimes {
  int64_t modified_sec = 0;
  long modified_nsec = 0;
  int64_t changed_sec = 0;
  long changed_nsec = 0;
  bool operator==(const FileTimes&) const = default;
  // The later of the two, as a time of the system clock.
  std::chrono::system_clock::time_point latest() const {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    const auto at = [](int64_t sec, long nsec) {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
    };
    return std::max(at(modified_sec, modified_nsec), at(changed_sec, changed_nsec));
  }
};

FileTimes file_times(const struct stat& st);

}  // namespace ostlink::sys
