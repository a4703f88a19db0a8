#include "protocol/envelope.hpp"

namespace ostlink::protocol {

std::expected<std::string, ProtocolError> encode_envelope(const PairingEnvelope&) {
  return std::unexpected(ProtocolError::bad_payload("encoder not available in this build yet"));
}
std::expected<PairingEnvelope, ProtocolError> decode_envelope(std::string_view) {
  return std::unexpected(ProtocolError::bad_encoding());
}

}  // namespace ostlink::protocol
