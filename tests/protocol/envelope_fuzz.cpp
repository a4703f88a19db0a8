// The whole decode path behind a valid prefix. A decoded envelope must encode
// again (unless the host text, re-read as an address, no longer fits), and the
// code it gives must be a fixed point: decoding and encoding it changes nothing.
#include <cstdlib>
#include <string>

#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::protocol;
  const std::string code = std::string(kCodePrefix) + std::string(reinterpret_cast<const char*>(data), size);
  const auto envelope = decode_envelope(code);
  if (!envelope) return 0;
  const auto again = encode_envelope(*envelope);
  if (!again) {
    if (again.error().kind != ProtocolError::Kind::BadPayload) std::abort();
    return 0;
  }
  const auto decoded = decode_envelope(*again);
  if (!decoded || encode_envelope(*decoded) != again) std::abort();
  if (decoded->ssh_port != envelope->ssh_port || decoded->ssh_user != envelope->ssh_user) std::abort();
  return 0;
}
