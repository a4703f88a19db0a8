// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/envelope.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/base45.hpp"

namespace ostlink::protocol {
namespace {

// Seed 00..1f and digest 80..9f, as in tests/protocol/vectors.py.
PairingEnvelope envelope(std::string host, uint16_t port, std::string user) {
  // The arguments fill the members in the order host, port, user, seed, digest; the two arrays
  // start out zeroed and are filled by the iota calls.
  PairingEnvelope e{std::move(host), port, std::move(user), {}, {}};
  std::iota(e.temporary_private_key_seed.begin(), e.temporary_private_key_seed.end(), uint8_t{0x00});
  // The two ranges do not overlap, so code that swapped the seed and the digest would fail the
  // comparisons.
  std::iota(e.ssh_host_key_sha256.begin(), e.ssh_host_key_sha256.end(), uint8_t{0x80});
  return e;
}

// A code over hand-made payload bytes: `head` is everything before the seed,
// `tail_bytes` how many of the 64 seed and digest bytes follow.
std::string code_of(std::vector<uint8_t> head, size_t tail_bytes = 64) {
  // The tail counts up from 0, so 64 bytes run 00..3f, unlike the arrays envelope() makes. Passing
  // 63 or 65 keeps the head intact and makes the payload one byte short or long; 0 leaves the head
  // alone, for payloads that break off inside it.
  for (size_t i = 0; i < tail_bytes; ++i) head.push_back(static_cast<uint8_t>(i));
  return std::string(kCodePrefix) + base45_encode(head);
}

// RefusesMalformedCodes builds its prefix and trailing-character rows from this valid code;
// substr(4) there drops the four characters of the prefix.
const std::string kCodeIpv4 =
    "OL4:/90YALZN2CZ2AECOEDQYCX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW6I6IIPTI:+II7J"
    "$IJBUJU-JO3";

// Codes printed by tests/protocol/vectors.py, and the host each decodes to.
TEST(Envelope, EncodesAndDecodesIndependentVectors) {
  const struct {
    std::string_view why;
    PairingEnvelope input;
    std::string code;
    std::string decoded_host;
  } cases[] = {
      {"ipv4 as four bytes", envelope("192.168.1.20", 22, "alice"), kCodeIpv4, "192.168.1.20"},
      {"ipv6 upper case, full form", envelope("FE80:0:0:0:0:0:0:1", 2222, "root"),
       "OL4:1H088G000000000000000000*50/:L0LE24E100KB0*M0DY0W016C1PN1:Y1I12$C2BO2UZ2423ND3.O3G 32BGLMG+XGE0HXBH7NHQ"
       "YH01IJCI%NICZIV1J5DJOOJ/ZJH2K",
       "fe80::1"},
      {"ipv4-mapped ipv6", envelope("::ffff:1.2.3.4", 22, "u"),
       "OL4:HB0000000000000U50VAWKB0YM08Z2RZEX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW"
       "6I6IIPTI:+II7J$IJBUJU-JO3",
       "::ffff:1.2.3.4"},
      {"ipv4-compatible ipv6", envelope("::1.2.3.4", 22, "u"),
       "OL4:HB0000000000000000100KB0YM08Z2RZEX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW"
       "6I6IIPTI:+II7J$IJBUJU-JO3",
       "::102:304"},
      {"host name, top port", envelope("host.example", 65535, "bob"),
       "OL4:FH059D QE.%5$9FQ$DTVDFGWBJ0T3E100KB0*M0DY0W016C1PN1:Y1I12$C2BO2UZ2423ND3.O3G 32BGLMG+XGE0HXBH7NHQYH01IJCI"
       "%NICZIV1J5DJOOJ/ZJH2K",
       "host.example"},
      {"bracketed ipv6 is a host name", envelope("[::1]", 22, "u"),
       "OL4:8H0:NB2G73YB8Z2RZEX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW6I6IIPTI:+II7J$IJ"
       "BUJU-JO3",
       "[::1]"},
      {"leading zero ipv4 is a host name", envelope("01.2.3.4", 22, "u"),
       "OL4:BH0746 $5$$5%$5M00D80100KB0*M0DY0W016C1PN1:Y1I12$C2BO2UZ2423ND3.O3G 32BGLMG+XGE0HXBH7NHQYH01IJCI%NICZIV1"
       "J5DJOOJ/ZJH2K",
       "01.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto code = encode_envelope(c.input);
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, c.code);
    // Decoding starts from the table's code, not the one just produced, so a mistake shared by
    // encoder and decoder cannot cancel itself out.
    const auto decoded = decode_envelope(c.code);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    // Only the host may change on the way; port, user, seed and digest must equal the input.
    PairingEnvelope expected = c.input;
    expected.ssh_host = c.decoded_host;
    EXPECT_EQ(*decoded, expected);
  }
}

// The decoder's limit is 465 characters, and the encoder must never produce a
// code the decoder refuses.
TEST(Envelope, CodeLengthLimit) {
  // The payload is 1 kind byte, 1 length byte, 200 host bytes, 2 port bytes, 1 length byte, 38
  // user bytes and 64 for seed and digest: 307 in all. Base45 turns 153 pairs into 459 characters
  // and the odd byte into 2, and the prefix adds 4, which makes exactly 465.
  const auto longest = encode_envelope(envelope(std::string(200, 'h'), 22, std::string(38, 'u')));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 465u);
  EXPECT_TRUE(decode_envelope(*longest).has_value());

  const auto too_long = ProtocolError::bad_payload("host name and user name are too long for a pairing code");
  // 39 gives an even payload of 308 bytes (466 characters) and 40 an odd one of 309 (468), so both
  // ways a Base45 text can end are tried past the limit.
  for (const size_t user : {39, 40}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(encode_envelope(envelope(std::string(200, 'h'), 22, std::string(user, 'u'))).error(), too_long);
  }

  // The same well-formed 308-byte payload, made by hand, is one character over.
  std::vector<uint8_t> head{3, 200};
  head.insert(head.end(), 200, 'h');
  // The port is sent high byte first, so 0, 22 is port 22; the 39 is the length of the user that
  // follows.
  head.insert(head.end(), {0, 22, 39});
  head.insert(head.end(), 39, 'u');
  const auto code = code_of(head);
  // Pins the length first, so the refusal below can be put down to the one extra character.
  ASSERT_EQ(code.size(), 466u);
  // The decoder reports an overlong code as a bad encoding, while the encoder above reports the
  // same fields as a bad payload with its own text.
  EXPECT_EQ(decode_envelope(code).error(), ProtocolError::bad_encoding());
}

// Each malformed code is refused with the error class the user is told.
TEST(Envelope, RefusesMalformedCodes) {
  const auto prefix = ProtocolError::bad_prefix();
  const auto encoding = ProtocolError::bad_encoding();
  const auto missing = ProtocolError::bad_payload("missing or invalid required field");
  const auto printable = ProtocolError::bad_payload("pairing hostname must be printable ASCII without whitespace");
  // Host kind 1 is followed by four address bytes with no length byte, then the port, the user's
  // length and the user.
  const std::vector<uint8_t> ipv4{1, 10, 0, 0, 1, 0, 22, 1, 'u'};
  // Host kind 3 puts a length byte before the name. Several rows below are this head with one
  // field spoiled.
  const std::vector<uint8_t> host_a{3, 1, 'a', 0, 22, 1, 'u'};
  // Broken framing or text that is not UTF-8 is an encoding error; fields that can be read but
  // break a rule are a payload error. A user of the lone byte c3 is therefore refused as encoding,
  // while c3 a9, a valid accented letter, gets as far as the printable check.
  const struct {
    std::string_view why;
    std::string code;
    ProtocolError error;
  } cases[] = {
      {"empty", "", prefix},
      {"prefix cut short", "OL4", prefix},
      {"prefix in lower case", "ol4:" + kCodeIpv4.substr(4), prefix},
      {"other version", "OL5:" + kCodeIpv4.substr(4), prefix},
      {"leading space", " " + kCodeIpv4, prefix},
      {"prefix alone", "OL4:", encoding},
      {"trailing line feed", kCodeIpv4 + "\n", encoding},
      {"trailing space", kCodeIpv4 + " ", encoding},
      {"not Base45", "OL4:bb8", encoding},
      {"host kind 0", code_of({0, 10, 0, 0, 1, 0, 22, 1, 'u'}), encoding},
      {"host kind 4", code_of({4, 10, 0, 0, 1, 0, 22, 1, 'u'}), encoding},
      {"one byte short", code_of(ipv4, 63), encoding},
      {"one byte extra", code_of(ipv4, 65), encoding},
      {"cut inside the address", code_of({2, 0, 0}, 0), encoding},
      {"host name length past the end", code_of({3, 200, 'a'}, 0), encoding},
      {"host name not UTF-8", code_of({3, 1, 0xff, 0, 22, 1, 'u'}), encoding},
      {"user not UTF-8", code_of({3, 1, 'a', 0, 22, 1, 0xc3}), encoding},
      {"host name length 0", code_of({3, 0, 0, 22, 1, 'u'}), missing},
      {"port 0", code_of({3, 1, 'a', 0, 0, 1, 'u'}), missing},
      {"user length 0", code_of({3, 1, 'a', 0, 22, 0}), missing},
      {"host name length 254", code_of([] {
         // The head is 2 + 254 + 4 = 260 bytes, 324 with the tail, which makes a code of 4 + 486 =
         // 490 characters.
         std::vector<uint8_t> h{3, 254};
         h.insert(h.end(), 254, 'a');
         h.insert(h.end(), {0, 22, 1, 'u'});
         return h;
       }()),
       encoding},  // past 465 characters before validation is reached
      {"space in host name", code_of({3, 3, 'a', ' ', 'b', 0, 22, 1, 'u'}), printable},
      {"non-ASCII user", code_of({3, 1, 'a', 0, 22, 2, 0xc3, 0xa9}), printable},
      {"DEL in user", code_of({3, 1, 'a', 0, 22, 1, 0x7f}), printable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = decode_envelope(c.code);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error) << got.error().debug();
  }
  // A well-formed head still decodes, so the rows above fail for their reason.
  EXPECT_TRUE(decode_envelope(code_of(host_a)).has_value());
  EXPECT_TRUE(decode_envelope(code_of(ipv4)).has_value());
}

// The encoder checks the same rule before building anything.
TEST(Envelope, RefusesInvalidEnvelopes) {
  const auto missing = ProtocolError::bad_payload("missing or invalid required field");
  const auto printable = ProtocolError::bad_payload("pairing hostname must be printable ASCII without whitespace");
  // The lengths sit one past what is allowed, 253 bytes for a host and 255 for a user. Both rows
  // expect the field error and not the "too long for a pairing code" text, so the field checks
  // have to run before the check on the code's length.
  const struct {
    std::string_view why;
    PairingEnvelope input;
    ProtocolError error;
  } cases[] = {
      {"empty host", envelope("", 22, "u"), missing},
      {"host of 254 bytes", envelope(std::string(254, 'h'), 22, "u"), missing},
      {"port 0", envelope("h", 0, "u"), missing},
      {"empty user", envelope("h", 22, ""), missing},
      {"user of 256 bytes", envelope("h", 22, std::string(256, 'u')), missing},
      {"space in host", envelope("my host", 22, "u"), printable},
      {"tab in host", envelope("h\t", 22, "u"), printable},
      {"non-ASCII user", envelope("h", 22, "j\xc3\xb6rg"), printable},
      {"control in user", envelope("h", 22, "u\x01"), printable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = encode_envelope(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace ostlink::protocol
