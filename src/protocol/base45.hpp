// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Base45 (RFC 9285): the 45 characters of a QR code's alphanumeric mode, so a
// pairing code fills the QR code densely and survives being copied as text.
// No options: no lower case, no whitespace, no padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostlink::protocol {

std::string base45_encode(std::span<const uint8_t> bytes);
// nullopt for any text that is not exactly the encoding of some bytes; the
// caller reports one error whatever the reason.
std::optional<std::vector<uint8_t>> base45_decode(std::string_view text);

}  // namespace ostlink::protocol
