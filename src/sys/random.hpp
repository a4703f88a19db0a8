// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bytes from the operating system's cryptographically secure random source.
// Key material comes from here only, never from a user-space generator.
#include <cstdint>
#include <expected>
#include <span>

#include "sys/io_error.hpp"

namespace ostlink::sys {

std::expected<void, IoError> fill_random(std::span<uint8_t> out);

}  // namespace ostlink::sys
