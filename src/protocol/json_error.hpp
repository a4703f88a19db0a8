// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A failure of the JSON reader or writer, carrying the reader's own
// description of what was wrong.
#include <string>

namespace ostlink::protocol {

struct JsonError {
  std::string text;
  bool operator==(const JsonError&) const = default;
};

}  // namespace ostlink::protocol
