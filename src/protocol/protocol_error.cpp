// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/protocol_error.hpp"

namespace ostlink::protocol {

std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::BadPrefix: return "pairing code has the wrong prefix or version";
    case Kind::BadEncoding: return "pairing code is not valid Base45";
    case Kind::BadPayload: return "pairing payload is invalid: " + detail;
    case Kind::UnsupportedKey: return "only a bare OpenSSH public key supported by Ostrel is accepted";
    case Kind::MalformedKey: return "SSH public key is malformed";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a new Kind
  // without a text; only a value outside the enumerators gets here.
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind) {
    case Kind::BadPrefix: return "BadPrefix";
    case Kind::BadEncoding: return "BadEncoding";
    // The {:?} format quotes and escapes the detail, so a line feed in it shows as \n and the
    // result stays on one line.
    case Kind::BadPayload: return fmt::format("BadPayload({:?})", detail);
    case Kind::UnsupportedKey: return "UnsupportedKey";
    case Kind::MalformedKey: return "MalformedKey";
  }
  return {};
}

}  // namespace ostlink::protocol
