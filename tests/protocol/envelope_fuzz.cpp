// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The pairing code both ways. Behind a valid prefix, every code that decodes
// must hold only what the format allows, and its envelope must be a fixed
// point: encoding it and decoding again gives the same envelope, every field
// (host, port, user, seed, digest), and the same code unless the host was sent
// as a name although it is an address (the encoder then writes it as one). The
// same bytes also fill an envelope for the encoder: what it accepts must decode
// to the same fields, the host in its canonical text.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "protocol/envelope.hpp"
#include "protocol/ip_address.hpp"

namespace {

using namespace ostlink::protocol;

bool printable(const std::string& s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_address(const std::string& host) { return parse_ipv4_dotted(host) || parse_ipv6(host); }

void check_decoder(const std::string& code) {
  const auto envelope = decode_envelope(code);
  if (!envelope) return;
  if (code.size() < 5 || code.size() > kMaxCodeLength) std::abort();
  if (envelope->ssh_host.empty() || envelope->ssh_host.size() > 253 || !printable(envelope->ssh_host)) std::abort();
  if (envelope->ssh_user.empty() || envelope->ssh_user.size() > 255 || !printable(envelope->ssh_user)) std::abort();
  if (envelope->ssh_port == 0) std::abort();

  const auto again = encode_envelope(*envelope);
  // A name that reads as an address travels as one; "::" as a name is shorter
  // than as 16 address bytes, so its code may no longer fit.
  const bool respelled = is_address(envelope->ssh_host);
  if (!again) {
    if (!respelled || again.error().kind != ProtocolError::Kind::BadPayload) std::abort();
    return;
  }
  if (!respelled && *again != code) std::abort();
  if (decode_envelope(*again) != *envelope) std::abort();
}

// Splits the input into the envelope's fields: a length byte and the host, two
// port bytes, a length byte and the user, then the seed and digest.
PairingEnvelope envelope_from(std::string_view in) {
  const auto take = [&in](size_t n) {
    const auto part = in.substr(0, std::min(n, in.size()));
    in.remove_prefix(part.size());
    return std::string(part);
  };
  const auto length = [&take]() {
    const auto b = take(1);
    return b.empty() ? size_t{0} : static_cast<uint8_t>(b[0]);
  };
  PairingEnvelope e;
  e.ssh_host = take(length());
  const auto port = take(2);
  e.ssh_port = port.size() == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1])) : 0;
  e.ssh_user = take(length());
  const auto seed = take(32);
  std::copy(seed.begin(), seed.end(), e.temporary_private_key_seed.begin());
  const auto digest = take(32);
  std::copy(digest.begin(), digest.end(), e.ssh_host_key_sha256.begin());
  return e;
}

void check_encoder(std::string_view in) {
  const PairingEnvelope envelope = envelope_from(in);
  const auto code = encode_envelope(envelope);
  if (!code) {
    if (code.error().kind != ProtocolError::Kind::BadPayload) std::abort();
    return;
  }
  const auto decoded = decode_envelope(*code);
  if (!decoded) std::abort();
  auto expected = envelope;
  if (is_address(envelope.ssh_host)) expected.ssh_host = decoded->ssh_host;
  if (*decoded != expected || encode_envelope(*decoded) != code) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_decoder(std::string(kCodePrefix) + std::string(in));
  check_encoder(in);
  return 0;
}
