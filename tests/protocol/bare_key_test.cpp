// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/bare_key.hpp"

#include <string>

#include <gtest/gtest.h>

#include "key_samples.hpp"

namespace ostlink::protocol {
namespace {

// Generated once with ssh-keygen (ed25519, ecdsa P-256, rsa 2048, and an
// ed25519 certificate signed by a throw-away CA).
constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINv8ZQ34jxaX6GaT2t/VlRgAY+aozCI2hQGFZskbcL7L alice@phone";
// The same key with its comment cut off, 80 characters in all: "ssh-ed25519 " takes 12 and the
// blob 68. The cases below cut it at fixed offsets: substr(12) is the blob alone, substr(11) the
// blob with the space before it. Another sample here would shift those cuts if its type name had
// another length.
constexpr std::string_view kEd25519Bare =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINv8ZQ34jxaX6GaT2t/VlRgAY+aozCI2hQGFZskbcL7L";
// The comment holds a space of its own, so accepting this line also shows that everything after
// the blob is one comment. The blob ends in a single "=", the first in the line, and the
// missing-padding case cuts there.
constexpr std::string_view kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBK3p3GGdQcEi3u5dP3qspMQZNyaw6aPOXcfTAVAq"
    "iSbmDOmmVZ2f++AYWIf7z68/7ejHu0DJmgtkvTZ+Uo7LX0k= ecdsa key";
// No comment follows the blob. substr(7) drops just "ssh-rsa", which lets a case put another type
// name before the same blob.
constexpr std::string_view kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCgBCI+/5DET1Q7n9C4rN8xqQ4f9V1Y0apIFxp9XhXK4cJeqV4CD8pvMjg+Egw2tFw0Aqn9LRsM"
    "Szw32OGUHLfbSgcOW7D4oNYOXlN8cS0Kd9GJOcJ7rzXjnIi3QDe6e4s1FgnqWdBIjuOsoIfGE/9p0TTs+mR7d0wtOKz9onls5FouSoUSyLoAx3Ld"
    "KLLMqfQuWbBo3EYnZfDJ6wX2rGWbyYy+NTffejNwprXZnsTQSuObqKtgzXWsSYnWsqMWIkY2hTXyH43XH5e2B1JfxvtgTYRWSjYry4h7jnErCksP"
    "TQgNbE1SSWzGRdjEXzUS8/i5aFXU2UzQGNzpYeYGUbCh";
// The certificate carries the same Ed25519 public key as the plain line above, so its refusal
// comes from the certificate form and not from a bad key inside.
constexpr std::string_view kEd25519Cert =
    "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIE7NEYGH5QuRZCEaVJhvCAwCz+zI"
    "L453i/CQ+VPFm82RAAAAINv8ZQ34jxaX6GaT2t/VlRgAY+aozCI2hQGFZskbcL7LAAAAAAAAAAAAAAABAAAAAmlkAAAACQAAAAVhbGljZQAAAAAA"
    "AAAA//////////8AAAAAAAAAggAAABVwZXJtaXQtWDExLWZvcndhcmRpbmcAAAAAAAAAF3Blcm1pdC1hZ2VudC1mb3J3YXJkaW5nAAAAAAAAABZw"
    "ZXJtaXQtcG9ydC1mb3J3YXJkaW5nAAAAAAAAAApwZXJtaXQtcHR5AAAAAAAAAA5wZXJtaXQtdXNlci1yYwAAAAAAAAAAAAAAMwAAAAtzc2gtZWQy"
    "NTUxOQAAACDosA/VcfOa+Uan+6pak5uZLsotvjUK73joQPMt0f+MDAAAAFMAAAALc3NoLWVkMjU1MTkAAABAsctEnWwwSqg+EzDhqKMIAYwG1679"
    "2s40J9svfAE2ar/B24SNxyjq87G8mm+kbjWAno+/0GdtZELws8+Hy92iDw== alice@phone";

// Copies by the length of the view, so a NUL within the view stays in the test input.
std::string str(std::string_view v) { return std::string(v); }

// Joins views and literals into a string that owns its bytes, as the case tables keep their inputs
// after the temporary pieces are gone.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A key line of exactly `size` bytes: the ed25519 key with a padded comment.
std::string line_of_size(size_t size) {
  // The fixed part is 80 + 1 = 81 bytes, so size must be at least 81; below that the unsigned
  // subtraction wraps round to a huge count. For 4096 the comment becomes 4015 letters.
  std::string line = cat({kEd25519Bare, " "});
  line.append(size - line.size(), 'c');
  return line;
}

// Every accepted form comes back as one canonical line, with what the user
// pasted around it removed.
TEST(BareKey, AcceptsBareKeyLines) {
  // Space around the line goes, Unicode space included, and runs of spaces between the fields
  // shrink to one, but runs inside the comment stay as typed.
  const struct {
    std::string why, input, line;
  } cases[] = {
      {"ed25519 with comment", std::string(kEd25519), std::string(kEd25519)},
      {"no comment", std::string(kEd25519Bare), std::string(kEd25519Bare)},
      {"trailing line feed", cat({kEd25519, "\n"}), std::string(kEd25519)},
      {"CRLF and leading spaces", cat({"  ", kEd25519, "\r\n"}), std::string(kEd25519)},
      {"unicode space around", cat({"\u00a0", kEd25519, "\u3000"}), std::string(kEd25519)},
      {"extra spaces between fields", cat({"ssh-ed25519   ", kEd25519Bare.substr(12), "   alice@phone"}),
       std::string(kEd25519)},
      {"comment with inner spaces kept", cat({kEd25519Bare, " my  phone"}), cat({kEd25519Bare, " my  phone"})},
      {"ecdsa", std::string(kEcdsa), std::string(kEcdsa)},
      {"rsa", std::string(kRsa), std::string(kRsa)},
      {"rsa of 1024 bits, the least sshd takes", str(test_keys::kRsa1024), str(test_keys::kRsa1024)},
      {"ecdsa P-384", str(test_keys::kEcdsaP384), str(test_keys::kEcdsaP384)},
      {"ecdsa P-521", str(test_keys::kEcdsaP521), str(test_keys::kEcdsaP521)},
      {"security-key ed25519", str(test_keys::kSkEd25519), str(test_keys::kSkEd25519)},
      {"security-key ecdsa", str(test_keys::kSkEcdsa), str(test_keys::kSkEcdsa)},
      {"exactly 4096 bytes", line_of_size(4096), line_of_size(4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse_bare_public_key(c.input);
    // Has to stop the test here, since the checks below dereference the result. The error text is
    // read only when this fails.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->line, c.line);
    // The right text alone would not show that the parsed key came back with it.
    EXPECT_NE(got->key, nullptr);
  }
}

// Anything but one bare public key is refused, each with the error the user
// (or device) is told.
TEST(BareKey, RefusesEverythingElse) {
  // Malformed is for text that cannot be one clean line: empty, over 4096 bytes, several lines, or
  // control characters. Unsupported is for a clean line whose type or blob is not accepted.
  const auto malformed = ProtocolError::malformed_key();
  const auto unsupported = ProtocolError::unsupported_key();
  // The blob cut short keeps 56 - 12 = 44 base64 characters, whole groups that decode to 33 bytes.
  // After 19 bytes of type name and lengths, only 14 of the 32 key bytes remain, so the length
  // check inside the blob is what this case needs, not the base64 one.
  const struct {
    std::string why, input;
    ProtocolError error;
  } cases[] = {
      {"empty", "", malformed},
      {"only whitespace", " \n\t\r\n", malformed},
      {"4097 bytes", line_of_size(4097), malformed},
      {"two key lines", cat({kEd25519, "\n", kEcdsa}), malformed},
      {"tab between fields", cat({"ssh-ed25519\t", kEd25519Bare.substr(12)}), malformed},
      {"C1 control in comment", cat({kEd25519Bare, " a\u0085b"}), malformed},
      {"escape in comment", cat({kEd25519Bare, " a\x1b[2Jb"}), malformed},
      {"options prefix", cat({"restrict ", kEd25519}), unsupported},
      {"quoted option prefix", cat({"command=\"/bin/true\" ", kEd25519}), unsupported},
      {"ed25519 blob labelled ssh-rsa", cat({"ssh-rsa", kEd25519Bare.substr(11)}), unsupported},
      {"rsa-sha2 signature name as type", cat({"rsa-sha2-256", kRsa.substr(7)}), unsupported},
      {"certificate", std::string(kEd25519Cert), unsupported},
      {"type only", "ssh-ed25519", unsupported},
      {"unknown type", cat({"ssh-foo", kEd25519Bare.substr(11)}), unsupported},
      {"blob not base64", "ssh-ed25519 AAAA!!!!", unsupported},
      {"blob cut short", std::string(kEd25519Bare.substr(0, 56)), unsupported},
      {"blob without padding", cat({kEcdsa.substr(0, kEcdsa.find('='))}), unsupported},
      // The SSH library reads these, but sshd would never let the key log in.
      {"alias rsa on the line and in the blob", str(test_keys::kRsaAlias), unsupported},
      {"alias ecdsa on the line and in the blob", str(test_keys::kEcdsaAlias), unsupported},
      {"P-256 name over a P-384 curve and point", str(test_keys::kP256NameP384Curve), unsupported},
      {"security-key P-256 name over a P-384 curve", str(test_keys::kSkEcdsaP384Curve), unsupported},
      {"ssh-dss, off in sshd by default", str(test_keys::kDss), unsupported},
      {"rsa of 512 bits", str(test_keys::kRsa512), unsupported},
      {"NUL inside the type name", str(test_keys::kNulInName), malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse_bare_public_key(c.input);
    // The error may be read only once the result is known to hold none of a key; on failure the
    // message shows the line that was let through.
    ASSERT_FALSE(got.has_value()) << got->line;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace ostlink::protocol
