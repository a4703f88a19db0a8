// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The fingerprint text has one spelling per digest: whatever parses must be
// written back as the very same 50 characters. The input's first 32 bytes,
// taken as a digest, must survive being written and parsed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshd/host_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::sshd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto digest = parse_fingerprint(text)) {
    if (fingerprint_text(*digest) != text || text.size() != 50) std::abort();
    if (check_fingerprint_override(text) != std::string(text)) std::abort();
  }
  Digest digest{};
  std::copy_n(data, std::min(size, digest.size()), digest.begin());
  const auto written = fingerprint_text(digest);
  if (written.size() != 50 || parse_fingerprint(written) != digest) std::abort();
  return 0;
}
