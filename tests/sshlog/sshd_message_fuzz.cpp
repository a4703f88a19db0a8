// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's login lines taken apart, on any bytes: nothing may crash, and what
// comes back lies inside the message and has the shape promised.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshlog/sshd_message.hpp"

namespace {

void inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

void check(std::string_view message) {
  const auto parsed = ostlink::sshlog::parse_sshd_message(message);
  if (const auto* login = std::get_if<ostlink::sshlog::AcceptedLogin>(&parsed)) {
    if (login->user.empty() || login->address.empty() || login->fingerprint.empty()) std::abort();
    if (login->address.find(' ') != std::string_view::npos) std::abort();
    inside(login->user, message);
    inside(login->address, message);
    inside(login->fingerprint, message);
  } else if (const auto* key = std::get_if<ostlink::sshlog::AcceptedKey>(&parsed)) {
    if (key->file.empty() || key->line == 0 || key->fingerprint.empty()) std::abort();
    inside(key->file, message);
    inside(key->fingerprint, message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same bytes after each known start, so the fuzzer spends its time in
  // what follows.
  for (const char* start : {"Accepted publickey for ", "Accepted key ", "Accepted certificate ID "}) {
    check(start + input);
  }
  return 0;
}
