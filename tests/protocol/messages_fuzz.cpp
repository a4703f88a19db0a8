// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Both message readers and both writers. Whatever reads must survive being
// written and read again unchanged. The same bytes, cut into member values,
// must be written as one compact line (a single line feed, at the end; no raw
// control character) that reads back as the values, made valid UTF-8.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"
#include "protocol/utf8.hpp"

namespace {

using namespace ostlink::protocol;

void check_readers(std::string_view text) {
  if (const auto request = read_request(text)) {
    std::string line = write_request(*request);
    line.pop_back();
    if (read_request(line) != request) std::abort();
  }
  if (const auto response = read_response(text)) {
    std::string line = write_response(*response);
    line.pop_back();
    if (read_response(line) != response) std::abort();
  }
}

// One line feed at the end and no other byte below 0x20: a peer reading up to
// the first line feed gets the whole message.
void check_line(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) std::abort();
  }
}

void check_writers(std::string_view text) {
  // Values are separated by NUL bytes; missing ones are empty or absent.
  std::vector<std::string> v;
  for (size_t start = 0; v.size() < 4;) {
    const auto end = text.find('\0', start);
    v.emplace_back(text.substr(std::min(start, text.size()), end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  v.resize(4);
  const auto valid = [](const std::string& s) { return utf8_lossy(s); };

  const EnrollmentRequest request{v[0], v[1]};
  std::string line = write_request(request);
  check_line(line);
  line.pop_back();
  if (read_request(line) != EnrollmentRequest{valid(v[0]), valid(v[1])}) std::abort();

  const bool approved = !v[2].empty() && v[2][0] & 1;
  const auto response = approved ? make_approval(v[2], v[3].empty()) : make_refusal(v[2], v[3]);
  line = write_response(response);
  check_line(line);
  line.pop_back();
  auto expected = response;
  for (auto* member : {&expected.fingerprint, &expected.code, &expected.message}) {
    if (*member) *member = valid(**member);
  }
  if (read_response(line) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_readers(text);
  check_writers(text);
  return 0;
}
