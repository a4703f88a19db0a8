// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/file_time.hpp"

namespace ostlink::sys {

timespec modified_time(const struct stat& st) { return st.st_mtimespec; }

}  // namespace ostlink::sys
