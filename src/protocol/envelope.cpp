// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/envelope.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "protocol/base45.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

// Converts a pairing envelope to its text code and back. The payload holds a host kind with the
// address bytes or a length-prefixed name, the port with its high byte first, the length-prefixed
// user name, the 32-byte seed and the 32-byte host key digest. encode_envelope writes this order
// and read_payload expects it, so the two must change together, and the kind values are part of
// the format. Both directions apply the same validate: the encoder before writing, the decoder
// after reading.
enum HostKind : uint8_t { kIpv4 = 1, kIpv6 = 2, kHostName = 3 };

// Both limits must stay at or below 255, because each length is written as a single byte.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxUserBytes = 255;

// The range leaves out the space, control bytes, DEL and every byte of a multi-byte UTF-8
// character. An empty text passes, so validate tests for emptiness itself.
bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// Returns nullopt when the envelope is acceptable. The decoder needs this too: a well-formed
// payload can still carry port 0, an empty name or non-ASCII text.
std::optional<ProtocolError> validate(const PairingEnvelope& e) {
  if (e.ssh_host.empty() || e.ssh_host.size() > kMaxHostBytes || e.ssh_port == 0 || e.ssh_user.empty() ||
      e.ssh_user.size() > kMaxUserBytes) {
    return ProtocolError::bad_payload("missing or invalid required field");
  }
  if (!is_printable_ascii(e.ssh_host) || !is_printable_ascii(e.ssh_user)) {
    return ProtocolError::bad_payload("pairing hostname must be printable ASCII without whitespace");
  }
  return std::nullopt;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// An address is stored as raw bytes, so its spelling is not kept: "0:0:0:0:0:0:0:1" comes back
// from the decoder as "::1". Whatever neither parser accepts is stored as a host name.
void append_host(std::vector<uint8_t>& out, const std::string& host) {
  if (const auto v4 = parse_ipv4_dotted(host)) {
    out.push_back(kIpv4);
    append(out, *v4);
  } else if (const auto v6 = parse_ipv6(host)) {
    out.push_back(kIpv6);
    append(out, *v6);
  } else {
    out.push_back(kHostName);
    // The cast loses nothing, since validate has already capped the host at 253 bytes.
    out.push_back(static_cast<uint8_t>(host.size()));
    append(out, host);
  }
}

// Reads the payload front to back; every read first checks that the bytes are
// there, so a short payload is refused instead of read past.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  // The result is a view into the payload, not a copy, so the payload must outlive it. A failed
  // take leaves the position where it was.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }
  std::optional<uint8_t> byte() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }
  // A length byte followed by that many bytes of UTF-8 text.
  std::optional<std::string> text() {
    const auto len = byte();
    if (!len) return std::nullopt;
    const auto bytes = take(*len);
    if (!bytes) return std::nullopt;
    std::string s(bytes->begin(), bytes->end());
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
  }
  size_t remaining() const { return rest_.size(); }

 private:
  std::span<const uint8_t> rest_;
};

// Copies the bytes out, so the array stays valid after the payload is gone.
template <size_t N>
std::optional<std::array<uint8_t, N>> take_array(PayloadReader& in) {
  const auto bytes = in.take(N);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::string> read_host(PayloadReader& in) {
  const auto kind = in.byte();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case kIpv4: {
      const auto a = take_array<4>(in);
      if (!a) return std::nullopt;
      return format_ipv4(*a);
    }
    case kIpv6: {
      const auto a = take_array<16>(in);
      if (!a) return std::nullopt;
      return format_ipv6(*a);
    }
    case kHostName: return in.text();
    default: return std::nullopt;
  }
}

// Every structural fault of the payload reads as the same Base45 failure.
std::optional<PairingEnvelope> read_payload(std::span<const uint8_t> payload) {
  PayloadReader in(payload);
  auto host = read_host(in);
  if (!host) return std::nullopt;
  const auto port = in.take(2);
  if (!port) return std::nullopt;
  auto user = in.text();
  if (!user) return std::nullopt;
  // Exactly the seed and digest must remain. This refuses trailing bytes as well as a short
  // payload, and it is why the two reads below are dereferenced without a check.
  if (in.remaining() != 64) return std::nullopt;
  const auto seed = take_array<32>(in);
  const auto digest = take_array<32>(in);

  PairingEnvelope e;
  e.ssh_host = std::move(*host);
  // High byte first: 0x08 0xAE gives 2048 + 174 = 2222.
  e.ssh_port = static_cast<uint16_t>(((*port)[0] << 8) | (*port)[1]);
  e.ssh_user = std::move(*user);
  e.temporary_private_key_seed = *seed;
  e.ssh_host_key_sha256 = *digest;
  return e;
}

}  // namespace

std::expected<std::string, ProtocolError> encode_envelope(const PairingEnvelope& envelope) {
  if (auto bad = validate(envelope)) return std::unexpected(std::move(*bad));

  std::vector<uint8_t> payload;
  append_host(payload, envelope.ssh_host);
  payload.push_back(static_cast<uint8_t>(envelope.ssh_port >> 8));
  payload.push_back(static_cast<uint8_t>(envelope.ssh_port & 0xFF));
  payload.push_back(static_cast<uint8_t>(envelope.ssh_user.size()));
  append(payload, envelope.ssh_user);
  append(payload, envelope.temporary_private_key_seed);
  append(payload, envelope.ssh_host_key_sha256);

  // With a host name the payload is 69 bytes plus both names. Names of 238 bytes together make 307
  // bytes, 461 Base45 characters and a code of 465, just within the limit; one byte more makes
  // 466. The field limits alone therefore do not guarantee a code that fits.
  std::string code = std::string(kCodePrefix) + base45_encode(payload);
  // A code the decoder would refuse must never be shown to anyone.
  if (code.size() > kMaxCodeLength) {
    return std::unexpected(ProtocolError::bad_payload("host name and user name are too long for a pairing code"));
  }
  return code;
}

std::expected<PairingEnvelope, ProtocolError> decode_envelope(std::string_view code) {
  if (!code.starts_with(kCodePrefix)) return std::unexpected(ProtocolError::bad_prefix());
  // Checked before decoding, so the work and memory spent on a code are bounded.
  if (code.size() <= kCodePrefix.size() || code.size() > kMaxCodeLength) {
    return std::unexpected(ProtocolError::bad_encoding());
  }
  const auto payload = base45_decode(code.substr(kCodePrefix.size()));
  if (!payload) return std::unexpected(ProtocolError::bad_encoding());
  auto envelope = read_payload(*payload);
  if (!envelope) return std::unexpected(ProtocolError::bad_encoding());
  // Faults in the field values keep their own error here, unlike the structural ones above, which
  // all become bad_encoding.
  if (auto bad = validate(*envelope)) return std::unexpected(std::move(*bad));
  return std::move(*envelope);
}

}  // namespace ostlink::protocol
