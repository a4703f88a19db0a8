// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A pipe whose two ends are close-on-exec from the start, so a child started
// by another thread meanwhile cannot inherit them and hold a reader open.
#include <expected>

#include "sys/fd.hpp"

namespace ostlink::sys {

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, IoError> make_pipe();

}  // namespace ostlink::sys
