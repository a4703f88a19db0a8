// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two enrollment messages, each one compact JSON line. Writers produce the
// exact bytes peers expect; readers follow the tolerant reading rules (members
// in any order, unknown members skipped, the positional array form) while
// refusing repeated members and wrong types.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_error.hpp"

namespace ostlink::protocol {

inline constexpr size_t kMaxLineBytes = 16384;

struct EnrollmentRequest {
  std::string device_name;
  std::string public_key;
  bool operator==(const EnrollmentRequest&) const = default;
};

struct EnrollmentResponse {
  bool approved = false;
  std::optional<std::string> fingerprint;
  std::optional<bool> already_present;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool operator==(const EnrollmentResponse&) const = default;
};

// Refusal codes and the message that always goes with each.
namespace refusal {
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidRequestMessage = "request is not valid JSON";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kExpiredMessage = "pairing code expired";
inline constexpr std::string_view kInvalidKey = "invalid_key";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kRejectedMessage = "the host user rejected enrollment";
inline constexpr std::string_view kEnrollFailed = "enrollment_failed";
inline constexpr std::string_view kEnrollFailedMessage = "the host approved the key but could not add it";
}  // namespace refusal

EnrollmentResponse make_approval(std::string fingerprint, bool already_present);
EnrollmentResponse make_refusal(std::string_view code, std::string_view message);

// Both writers end the line with one line feed.
std::string write_request(const EnrollmentRequest& request);
std::string write_response(const EnrollmentResponse& response);

// `text` is the line without its line feed (surrounding JSON whitespace is
// allowed).
std::expected<EnrollmentRequest, JsonError> read_request(std::string_view text);
std::expected<EnrollmentResponse, JsonError> read_response(std::string_view text);

}  // namespace ostlink::protocol
