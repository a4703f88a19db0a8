// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// When a file was last modified, to the nanosecond, from what stat(2) gave;
// the field has another name on each platform.
#include <ctime>

#include <sys/stat.h>

namespace ostlink::sys {

timespec modified_time(const struct stat& st);

}  // namespace ostlink::sys
