// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The absolute path of the running executable as the operating system reports
// it; sshd runs this very binary as the forced command, so it must not depend
// on argv[0] or the current directory.
#include <expected>
#include <filesystem>

#include "sys/io_error.hpp"

namespace ostlink::sys {

std::expected<std::filesystem::path, IoError> self_exe();

}  // namespace ostlink::sys
