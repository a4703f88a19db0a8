// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The longest path a Unix-domain socket address holds (107 bytes on Linux,
// 103 on macOS), without the terminating zero byte.
#include <cstddef>

#include <sys/un.h>

namespace ostlink::sys {

inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace ostlink::sys
