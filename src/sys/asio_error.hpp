// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// asio reports system failures with their errno value: those become the
// program's "{description} (os error N)" errors; asio's own conditions keep
// asio's wording.
#include <asio/error.hpp>

#include "sys/io_error.hpp"

namespace ostlink::sys {

inline IoError io_error(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
  return IoError::custom(ec.message());
}

}  // namespace ostlink::sys
