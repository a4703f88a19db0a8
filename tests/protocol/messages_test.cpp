// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// Peers compare bytes, so the written lines must be exact: member order,
// absent members left out, and only the escapes JSON requires.
TEST(Messages, WritesExactLines) {
  const struct {
    std::string_view why;
    std::string line, expected;
  } cases[] = {
      {"request", write_request({"Ostrel prototype", "ssh-ed25519 AAAA c"}),
       "{\"device_name\":\"Ostrel prototype\",\"public_key\":\"ssh-ed25519 AAAA c\"}\n"},
      {"escaping", write_request({"q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\xe2\x82\xac", ""}),
       "{\"device_name\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\xe2\x82\xac\",\"public_key\":\"\"}\n"},
      {"NUL byte", write_request({std::string("a\0b", 3), "k"}),
       "{\"device_name\":\"a\\u0000b\",\"public_key\":\"k\"}\n"},
      {"bytes that are not UTF-8 become U+FFFD", write_request({"a\xff", "k"}),
       "{\"device_name\":\"a\xef\xbf\xbd\",\"public_key\":\"k\"}\n"},
      {"approval", write_response(make_approval("SHA256:abc/+", false)),
       "{\"approved\":true,\"fingerprint\":\"SHA256:abc/+\",\"already_present\":false}\n"},
      {"approval of a present key", write_response(make_approval("SHA256:x", true)),
       "{\"approved\":true,\"fingerprint\":\"SHA256:x\",\"already_present\":true}\n"},
      {"refusal", write_response(make_refusal(refusal::kRejected, refusal::kRejectedMessage)),
       "{\"approved\":false,\"code\":\"rejected\",\"message\":\"the host user rejected enrollment\"}\n"},
      {"bare refusal", write_response(EnrollmentResponse{}), "{\"approved\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.line, c.expected);
  }
}

// What we write, we read back unchanged (line feed removed by the framing).
TEST(Messages, ReadsWhatItWrites) {
  // The name mixes a quote, a backslash, control characters and a two-byte letter, so the reader
  // has to undo each kind of escape the writer uses and leave the rest alone.
  const EnrollmentRequest request{"q\"b\\/\x01\t\xc3\xa9", "ssh-ed25519 AAAA"};
  auto line = write_request(request);
  line.pop_back();
  // Compares the result as a whole, so a read error shows up as a mismatch and nothing is
  // dereferenced.
  EXPECT_EQ(read_request(line), request);

  // An approval carries no code or message and a refusal no fingerprint or already_present, so
  // between them the two check that absent members come back absent, not as empty strings or
  // false.
  for (const auto& response : {make_approval("SHA256:x", true), make_refusal("expired", "pairing code expired")}) {
    line = write_response(response);
    line.pop_back();
    EXPECT_EQ(read_response(line), response);
  }
}

// The tolerant side of reading: order, unknown members, whitespace, null
// optionals, escapes and the positional form.
TEST(Messages, ReadsTolerantForms) {
  // Rows that differ only in form expect this same value, which shows that the form has no effect
  // on the result.
  const EnrollmentRequest phone{"phone", "key"};
  // The member "a" appears twice inside the unknown "x" and is accepted, whereas a repeated
  // device_name is refused in RefusesMalformedMessages. The surrogate pair d83d de00 joins to
  // U+1F600, which is f0 9f 98 80 in UTF-8. Raw literals hand the backslashes to the reader; the
  // whitespace row uses a plain literal so that its tabs and line ends are real bytes.
  const struct {
    std::string_view why, text;
    EnrollmentRequest expected;
  } requests[] = {
      {"declaration order", R"({"device_name":"phone","public_key":"key"})", phone},
      {"other order", R"({"public_key":"key","device_name":"phone"})", phone},
      {"unknown members of every kind",
       R"({"x":{"a":[1,{"b":null}],"a":2},"device_name":"phone","y":-1.5e3,"public_key":"key","z":[true,"s"]})",
       phone},
      {"JSON whitespace around and inside", " \t\r\n{ \"device_name\" : \"phone\" ,\n\"public_key\":\"key\" }\r\n",
       phone},
      {"escapes", R"({"device_name":"\u0070\u0068one","public_key":"k\/e\u0079"})", EnrollmentRequest{"phone", "k/ey"}},
      {"surrogate pair", R"({"device_name":"\ud83d\ude00","public_key":"key"})",
       EnrollmentRequest{"\xf0\x9f\x98\x80", "key"}},
      {"empty device name", R"({"device_name":"","public_key":"key"})", EnrollmentRequest{"", "key"}},
      {"positional", R"(["phone","key"])", phone},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.why);
    const auto got = read_request(c.text);
    // Ends the test on a read error, since the next line dereferences the result; the error text
    // is printed with the failure.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.expected);
  }

  // The positional form follows the written order: approved, fingerprint, already_present, code,
  // message. Absent members need a null to hold their place, so a refusal starts with false, null,
  // null. A code the program does not define, such as "later", is handed on unchanged.
  const struct {
    std::string_view why, text;
    EnrollmentResponse expected;
  } responses[] = {
      {"bare refusal", R"({"approved":false})", EnrollmentResponse{}},
      {"null optionals read as absent",
       R"({"approved":true,"fingerprint":null,"already_present":null,"code":null,"message":null})",
       EnrollmentResponse{true}},
      {"approval", R"({"already_present":false,"approved":true,"fingerprint":"SHA256:x"})",
       make_approval("SHA256:x", false)},
      {"positional", R"([false,null,null,"expired","pairing code expired"])",
       make_refusal("expired", "pairing code expired")},
      {"unknown code kept", R"({"approved":false,"code":"later","message":"m","extra":{}})",
       make_refusal("later", "m")},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.why);
    const auto got = read_response(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.expected);
  }
}

// The strict side: anything that is not exactly one well-typed message is a
// read error carrying a description.
TEST(Messages, RefusesMalformedMessages) {
  // Shape errors, such as a missing, repeated or wrongly typed member, have exact texts; broken
  // JSON syntax leaves the error column empty. A form feed is not JSON whitespace, so it counts as
  // trailing text, and a byte-order mark means the text does not start with an object or array.
  const struct {
    std::string_view why, text, error;  // error: exact text, or empty when the reader words it
  } requests[] = {
      {"member given twice", R"({"device_name":"a","public_key":"k","device_name":"b"})",
       "duplicate field `device_name`"},
      {"missing public_key", R"({"device_name":"a"})", "missing field `public_key`"},
      {"null device_name", R"({"device_name":null,"public_key":"k"})",
       "invalid type for `device_name`: expected a string"},
      {"number public_key", R"({"device_name":"a","public_key":1})",
       "invalid type for `public_key`: expected a string"},
      {"positional, one member", R"(["a"])", "invalid length 1, expected struct EnrollmentRequest with 2 elements"},
      {"positional, three members", R"(["a","k","x"])",
       "invalid length 3, expected struct EnrollmentRequest with 2 elements"},
      {"byte-order mark", "\xef\xbb\xbf{\"device_name\":\"a\",\"public_key\":\"k\"}", "expected a JSON object or array"},
      {"top-level string", R"("a")", "expected a JSON object or array"},
      {"empty", "", "expected a JSON object or array"},
      {"only whitespace", " \r\n", "expected a JSON object or array"},
      {"second value", R"({"device_name":"a","public_key":"k"}{})", ""},
      {"trailing text", R"({"device_name":"a","public_key":"k"} x)", ""},
      {"form feed after", "{\"device_name\":\"a\",\"public_key\":\"k\"}\f", ""},
      {"cut short", R"({"device_name":"a","public_key":)", ""},
      {"raw control in string", "{\"device_name\":\"a\x01\",\"public_key\":\"k\"}", ""},
      {"invalid UTF-8 in string", "{\"device_name\":\"a\xff\",\"public_key\":\"k\"}", ""},
      {"lone surrogate escape", R"({"device_name":"\ud800","public_key":"k"})", ""},
      {"comment", R"({"device_name":"a",/*x*/"public_key":"k"})", ""},
      {"trailing comma", R"({"device_name":"a","public_key":"k",})", ""},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.why);
    const auto got = read_request(c.text);
    ASSERT_FALSE(got.has_value());
    // For syntax errors only the words "parse error" are required, so the rest of the description
    // may change without breaking the test.
    if (c.error.empty()) {
      EXPECT_NE(got.error().text.find("parse error"), std::string::npos) << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.error);
    }
  }

  // Every row here has an exact text. Only approved is required, and null does not stand in for it
  // although the optional members accept null. Types are not converted: 0 is no boolean and "true"
  // in quotes is a string. The positional form needs all five places, so leaving off just the
  // message is an error.
  const struct {
    std::string_view why, text, error;
  } responses[] = {
      {"approved missing", R"({"code":"x","message":"y"})", "missing field `approved`"},
      {"approved null", R"({"approved":null})", "invalid type for `approved`: expected a boolean"},
      {"approved as a string", R"({"approved":"true"})", "invalid type for `approved`: expected a boolean"},
      {"already_present as a number", R"({"approved":true,"already_present":0})",
       "invalid type for `already_present`: expected a boolean"},
      {"code as a boolean", R"({"approved":false,"code":false})", "invalid type for `code`: expected a string"},
      {"approved given twice", R"({"approved":true,"approved":false})", "duplicate field `approved`"},
      {"positional, four members", R"([false,null,null,"c"])",
       "invalid length 4, expected struct EnrollmentResponse with 5 elements"},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.why);
    const auto got = read_response(c.text);
    // Must hold before error() is read below, because a result that holds a message has no error
    // to compare.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.error);
  }
}

}  // namespace
}  // namespace ostlink::protocol
