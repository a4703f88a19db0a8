// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/io_error.hpp"

#include <cstring>

namespace ostlink::sys {

std::string IoError::text() const {
  // strerror_r's GNU and XSI forms differ; strerror is fine here because the
  // text is copied at once and nothing else in the process changes locale.
  std::string text = code == 0 ? message : fmt::format("{} (os error {})", std::strerror(code), code);
  if (context.empty()) return text;
  return fmt::format("{}: {}", context, text);
}

}  // namespace ostlink::sys
