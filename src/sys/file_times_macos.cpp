// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/file_times.hpp"

namespace ostlink::sys {

FileTimes file_times(const struct stat& st) {
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec, st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
}

}  // namespace ostlink::sys
