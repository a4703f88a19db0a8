// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What the Base64 of a key line holds: the key in SSH's wire format, read
// as sshd reads it and written back in its canonical form, the form its
// fingerprint is taken of.
#include "keys/sshd_line.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "keys/fingerprint.hpp"
#include "protocol/base64.hpp"
#include "sys/digest.hpp"

namespace ostlink::keys {
namespace {

enum class Curve { None, P256, P384, P521 };

struct TypeName {
  std::string_view name;
  KeyKind kind;
  bool cert;
  Curve curve;
  std::string_view short_name;  // matched in any case inside a blob, plain types only
};

// sshd's key table in the standard build of OpenSSH 8.2 to 9.6 (OpenSSL with
// ECC, FIDO on, XMSS off): every name any release of 8.0 to 10.2 reads, so
// that a key is found whichever release reads the file. What a given
// release lacks (security keys before 8.2, DSA from 9.8, short names inside
// the blob from 9.9) is for the verdict to say.
constexpr TypeName kTypes[] = {
    {"ssh-ed25519", KeyKind::Ed25519, false, Curve::None, "ED25519"},
    {"ssh-ed25519-cert-v01@openssh.com", KeyKind::Ed25519, true, Curve::None, ""},
    {"sk-ssh-ed25519@openssh.com", KeyKind::Ed25519Sk, false, Curve::None, "ED25519-SK"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", KeyKind::Ed25519Sk, true, Curve::None, ""},
    {"ecdsa-sha2-nistp256", KeyKind::Ecdsa, false, Curve::P256, "ECDSA"},
    {"ecdsa-sha2-nistp384", KeyKind::Ecdsa, false, Curve::P384, "ECDSA"},
    {"ecdsa-sha2-nistp521", KeyKind::Ecdsa, false, Curve::P521, "ECDSA"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::Ecdsa, true, Curve::P256, ""},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", KeyKind::Ecdsa, true, Curve::P384, ""},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", KeyKind::Ecdsa, true, Curve::P521, ""},
    {"sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::EcdsaSk, false, Curve::P256, "ECDSA-SK"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::EcdsaSk, true, Curve::P256, ""},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::EcdsaSk, false, Curve::P256, "ECDSA-SK"},
    {"ssh-dss", KeyKind::Dsa, false, Curve::None, "DSA"},
    {"ssh-dss-cert-v01@openssh.com", KeyKind::Dsa, true, Curve::None, ""},
    {"ssh-rsa", KeyKind::Rsa, false, Curve::None, "RSA"},
    {"rsa-sha2-256", KeyKind::Rsa, false, Curve::None, "RSA"},
    {"rsa-sha2-512", KeyKind::Rsa, false, Curve::None, "RSA"},
    {"ssh-rsa-cert-v01@openssh.com", KeyKind::Rsa, true, Curve::None, ""},
    {"rsa-sha2-256-cert-v01@openssh.com", KeyKind::Rsa, true, Curve::None, ""},
    {"rsa-sha2-512-cert-v01@openssh.com", KeyKind::Rsa, true, Curve::None, ""},
};

const TypeName* line_type(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// The name inside a blob: any full name, or a plain type's short name in
// any case (OpenSSH up to 9.8 takes "ed25519" there).
const TypeName* blob_type(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name || (!t.cert && same_ignoring_case(t.short_name, name))) return &t;
  }
  return nullptr;
}

// The curve an ECDSA name stands for, by its full name only.
Curve ecdsa_curve_of(std::string_view name) {
  for (const auto& t : kTypes) {
    if ((t.kind == KeyKind::Ecdsa || t.kind == KeyKind::EcdsaSk) && t.name == name) return t.curve;
  }
  return Curve::None;
}

Curve curve_named(std::string_view name) {
  if (name == "nistp256") return Curve::P256;
  if (name == "nistp384") return Curve::P384;
  if (name == "nistp521") return Curve::P521;
  return Curve::None;
}

std::string_view curve_name(Curve c) {
  switch (c) {
    case Curve::P256: return "nistp256";
    case Curve::P384: return "nistp384";
    case Curve::P521: return "nistp521";
    case Curve::None: break;
  }
  return "";
}

std::string_view canonical_name(KeyKind kind, Curve curve) {
  switch (kind) {
    case KeyKind::Ed25519: return "ssh-ed25519";
    case KeyKind::Ed25519Sk: return "sk-ssh-ed25519@openssh.com";
    case KeyKind::EcdsaSk: return "sk-ecdsa-sha2-nistp256@openssh.com";
    case KeyKind::Rsa: return "ssh-rsa";
    case KeyKind::Dsa: return "ssh-dss";
    case KeyKind::Ecdsa:
      return curve == Curve::P256 ? "ecdsa-sha2-nistp256" : curve == Curve::P384 ? "ecdsa-sha2-nistp384"
                                                                                 : "ecdsa-sha2-nistp521";
  }
  return "";
}

NoKey no_key(std::string text) { return NoKey{std::move(text)}; }

// Reads the SSH wire format as sshbuf does.
class BlobReader {
 public:
  explicit BlobReader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }

  std::optional<std::span<const uint8_t>> string() {
    if (data_.size() < 4) return std::nullopt;
    const uint32_t n = (uint32_t{data_[0]} << 24) | (uint32_t{data_[1]} << 16) | (uint32_t{data_[2]} << 8) | data_[3];
    if (n > data_.size() - 4) return std::nullopt;
    auto field = data_.subspan(4, n);
    data_ = data_.subspan(4 + n);
    return field;
  }

  // A string that may hold a NUL only as its last byte, which is cut.
  std::optional<std::string_view> cstring() {
    auto field = string();
    if (!field) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(field->data()), field->size());
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos && nul + 1 < text.size()) return std::nullopt;
    return text.substr(0, nul);
  }

  // A non-negative integer of at most 16384 bits, leading zeros cut.
  std::optional<std::span<const uint8_t>> bignum() {
    auto field = string();
    if (!field) return std::nullopt;
    auto d = *field;
    if (!d.empty() && (d[0] & 0x80) != 0) return std::nullopt;
    constexpr size_t kMax = 16384 / 8;
    if (d.size() > kMax + 1 || (d.size() == kMax + 1 && d[0] != 0)) return std::nullopt;
    while (!d.empty() && d[0] == 0) d = d.subspan(1);
    return d;
  }

 private:
  std::span<const uint8_t> data_;
};

class BlobWriter {
 public:
  void string(std::span<const uint8_t> bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    const uint8_t size[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), size, size + 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  void string(std::string_view text) {
    string(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // `n` has no leading zeros; a sign byte goes first where the top bit is set.
  void mpint(std::span<const uint8_t> n) {
    if (!n.empty() && (n[0] & 0x80) != 0) {
      std::vector<uint8_t> padded(n.size() + 1, 0);
      std::ranges::copy(n, padded.begin() + 1);
      string(padded);
      return;
    }
    string(n);
  }
  std::vector<uint8_t> out;
};

size_t bit_length(std::span<const uint8_t> n) {
  if (n.empty()) return 0;
  size_t bits = (n.size() - 1) * 8;
  for (uint8_t top = n[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

const EC_GROUP* group_of(Curve curve) {
  static const std::unique_ptr<EC_GROUP, GroupDeleter> groups[] = {
      std::unique_ptr<EC_GROUP, GroupDeleter>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)),
      std::unique_ptr<EC_GROUP, GroupDeleter>(EC_GROUP_new_by_curve_name(NID_secp384r1)),
      std::unique_ptr<EC_GROUP, GroupDeleter>(EC_GROUP_new_by_curve_name(NID_secp521r1)),
  };
  switch (curve) {
    case Curve::P256: return groups[0].get();
    case Curve::P384: return groups[1].get();
    case Curve::P521: return groups[2].get();
    case Curve::None: break;
  }
  return nullptr;
}

// sshd's checks of a public point: uncompressed, on the curve, both
// coordinates longer than half the order and below order - 1.
bool valid_point(Curve curve, std::span<const uint8_t> point) {
  constexpr size_t kMaxPoint = (528 * 2 / 8) + 1;
  if (point.empty() || point.size() > kMaxPoint || point[0] != 0x04) return false;
  const EC_GROUP* group = group_of(curve);
  if (group == nullptr) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group), EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free), y(BN_new(), BN_free);
  if (!p || !x || !y) return false;
  if (EC_POINT_oct2point(group, p.get(), point.data(), point.size(), nullptr) != 1) return false;
  if (EC_POINT_is_at_infinity(group, p.get())) return false;
  if (EC_POINT_get_affine_coordinates(group, p.get(), x.get(), y.get(), nullptr) != 1) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group);
  const int half = BN_num_bits(order) / 2;
  if (BN_num_bits(x.get()) <= half || BN_num_bits(y.get()) <= half) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> limit(BN_dup(order), BN_free);
  if (!limit || BN_sub_word(limit.get(), 1) != 1) return false;
  return BN_cmp(x.get(), limit.get()) < 0 && BN_cmp(y.get(), limit.get()) < 0;
}

}  // namespace

std::string_view SshdKey::type_name() const {
  // The canonical blob starts with the canonical name.
  if (blob.size() < 4) return "";
  const size_t n = (size_t{blob[0]} << 24) | (size_t{blob[1]} << 16) | (size_t{blob[2]} << 8) | blob[3];
  return std::string_view(reinterpret_cast<const char*>(blob.data()) + 4, std::min(n, blob.size() - 4));
}

std::string SshdKey::identity() const {
  return std::string(type_name()) + " " + protocol::base64_encode(blob, true);
}

std::string SshdKey::fingerprint() const {
  // On a reused context: a one-shot digest allocates one and looks the
  // algorithm up each time, which costs more than the digest of a key.
  Digest digest;
  if (const auto value = sys::sha256_of(blob)) {
    digest = *value;
  } else {
    SHA256(blob.data(), blob.size(), digest.data());
  }
  return fingerprint_text(digest);
}

bool sshd_type_reads_as(std::string_view line_type_name, std::string_view canonical) {
  const auto* a = line_type(line_type_name);
  const auto* b = line_type(canonical);
  return a != nullptr && b != nullptr && !a->cert && !b->cert && a->kind == b->kind && a->curve == b->curve;
}

bool sshd_blob_may_hold_key(std::span<const uint8_t> blob) {
  BlobReader in(blob);
  const auto name = in.cstring();
  const TypeName* inside = name ? blob_type(*name) : nullptr;
  return inside != nullptr && !inside->cert;
}

bool is_sshd_key_type(std::string_view name) { return line_type(name) != nullptr; }

bool is_sshd_certificate_type(std::string_view name) {
  const auto* t = line_type(name);
  return t != nullptr && t->cert;
}

// Whether the blob names its type by a short name ("ED25519"), which only
// some releases take.
bool sshd_blob_names_short(std::span<const uint8_t> blob) {
  BlobReader in(blob);
  const auto name = in.cstring();
  return name && line_type(*name) == nullptr;
}

std::expected<SshdKey, NoKey> parse_sshd_blob(std::string_view line_type_name, std::span<const uint8_t> data) {
  const TypeName* named = line_type(line_type_name);
  if (named == nullptr || named->cert) return std::unexpected(no_key("unknown key type"));
  BlobReader in(data);
  const auto name = in.cstring();
  if (!name) return std::unexpected(no_key("key data holds no key"));
  const TypeName* inside = blob_type(*name);
  if (inside == nullptr) return std::unexpected(no_key("key data holds an unknown key type"));
  // (sshd_blob_may_hold_key stands for the checks up to here.)
  if (inside->cert || inside->kind != named->kind) {
    return std::unexpected(no_key("key data holds another key type than the line names"));
  }
  SshdKey key{.kind = named->kind};
  BlobWriter out;
  Curve curve = Curve::None;
  auto bad = [] { return std::unexpected(no_key("key data is not a valid key")); };
  switch (named->kind) {
    case KeyKind::Ed25519:
    case KeyKind::Ed25519Sk: {
      const auto pk = in.string();
      if (!pk || pk->size() != 32) return bad();
      out.string(canonical_name(named->kind, curve));
      out.string(*pk);
      if (named->kind == KeyKind::Ed25519Sk) {
        const auto application = in.cstring();
        if (!application) return bad();
        out.string(*application);
      }
      break;
    }
    case KeyKind::Ecdsa:
    case KeyKind::EcdsaSk: {
      curve = ecdsa_curve_of(*name);
      const auto curve_text = curve == Curve::None ? std::nullopt : in.cstring();
      if (!curve_text || curve_named(*curve_text) != curve) return bad();
      const auto point = in.string();
      if (!point || !valid_point(curve, *point)) return bad();
      if (curve != named->curve) return std::unexpected(no_key("key data holds another curve than the line names"));
      out.string(canonical_name(named->kind, curve));
      out.string(curve_name(curve));
      out.string(*point);
      if (named->kind == KeyKind::EcdsaSk) {
        const auto application = in.cstring();
        if (!application) return bad();
        out.string(*application);
      }
      break;
    }
    case KeyKind::Rsa: {
      const auto e = in.bignum();
      const auto n = e ? in.bignum() : std::nullopt;
      if (!n) return bad();
      if (bit_length(*n) < 1024) return std::unexpected(no_key("RSA key shorter than 1024 bits"));
      out.string(canonical_name(named->kind, curve));
      out.mpint(*e);
      out.mpint(*n);
      break;
    }
    case KeyKind::Dsa: {
      out.string(canonical_name(named->kind, curve));
      for (int i = 0; i < 4; ++i) {
        const auto part = in.bignum();
        if (!part) return bad();
        out.mpint(*part);
      }
      break;
    }
  }
  if (!in.empty()) return std::unexpected(no_key("key data has bytes after the key"));
  key.blob = std::move(out.out);
  return key;
}

}  // namespace ostlink::keys
