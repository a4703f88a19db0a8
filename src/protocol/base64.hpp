// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard-alphabet Base64 (RFC 4648). The decoder is strict: it is used on
// fingerprints and key blobs, where a second spelling of the same bytes must
// not pass.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostlink::protocol {

std::string base64_encode(std::span<const uint8_t> bytes, bool pad);
// With `padded`, the text must be a multiple of 4 with correct "=" padding;
// without, no "=" may appear. Unused trailing bits must be zero either way.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, bool padded);
// The same into `out`, for callers that decode many short texts; nullopt
// also when `out` is too small. Returns the number of bytes written.
std::optional<size_t> base64_decode_into(std::string_view text, bool padded, std::span<uint8_t> out);

}  // namespace ostlink::protocol
