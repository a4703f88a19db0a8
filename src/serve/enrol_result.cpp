// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/enrol_result.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace ostlink::serve {
namespace {

// A path as one word a shell reads back unchanged: as it is when it holds
// only characters no shell treats specially, otherwise in single quotes.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./-+,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string enrolment_result(const EnrolmentResult& r) {
  const std::string path = r.authorized_keys.string();
  // A line that already admits the key only under a restriction still
  // decides what the device can do; the host user should know.
  const std::string restricted = r.restricted.empty() ? "" : fmt::format(" (restricted there by {})", r.restricted);
  if (r.already_present) {
    // The line there decides what the device can do; ours was not written.
    const std::string unapplied =
        r.limits.empty() ? "" : fmt::format("Its line stays as it is: the limits ({}) were not applied.\n", r.limits);
    return fmt::format("Key already present in {}{}\n{}Pairing stopped.\n", path, restricted, unapplied);
  }
  std::string undo = fmt::format("ostlink remove {}", r.fingerprint);
  if (r.named_authorized_keys) undo += " --authorized-keys " + shell_word(path);
  const std::string limited = r.limits.empty() ? "" : "; limits: " + r.limits;
  return fmt::format("Added key to {}{}{}\nPaired {}. To undo it: {}\n", path, restricted, limited, r.shown_name,
                     undo);
}

}  // namespace ostlink::serve
