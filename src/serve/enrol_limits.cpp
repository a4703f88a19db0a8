// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/enrol_limits.hpp"

#include <fmt/format.h>

#include "keys/line_verdict.hpp"
#include "protocol/terminal_text.hpp"

namespace ostlink::serve {
namespace {

// Carries the limits from the command line to the enrolled line in two stages. asked_limits checks
// the raw options without a clock, so a duration stays a duration; fix_limits later turns it into
// an end counted from `now` and derives the option text and the words from it. limited_line then
// puts that text before the line, while from_warning tests the device's address against the same
// list.
constexpr int64_t kRoundFrom = 600;

}  // namespace

Result<keys::DeviceLimits> asked_limits(const std::optional<std::string>& valid_for,
                                        const std::optional<std::string>& from, bool restrict, bool use_dns) {
  keys::DeviceLimits limits;
  if (valid_for) {
    auto parsed = keys::parse_valid_for(*valid_for);
    if (!parsed) return message_error(fmt::format("--valid-for {}: {}", *valid_for, parsed.error()));
    limits.valid_for = *parsed;
  }
  if (from) {
    if (auto checked = keys::check_from_patterns(*from, use_dns); !checked) {
      return message_error(fmt::format("--from {}: {}", protocol::visible_controls(*from), checked.error()));
    }
    limits.from = *from;
  }
  limits.restrict = restrict;
  return limits;
}

Result<FixedLimits> fix_limits(const keys::DeviceLimits& limits, credential::ExpiryForm form, int64_t now) {
  FixedLimits fixed;
  std::optional<std::string> expiry_time;
  if (limits.valid_for) {
    const auto span = static_cast<int64_t>(limits.valid_for->seconds());
    int64_t end = now + span;
    // With now = 1000 and a span of 600, end is 1600; the remainder 40 adds 20 seconds and gives
    // 1620. A shorter span keeps its exact second.
    if (span >= kRoundFrom && end % 60 != 0) end += 60 - end % 60;
    // Never read earlier than `end` by the server; an older one in summer
    // time may read it up to an hour later.
    auto text = credential::sshd_expiry_time(end, form);
    if (!text) return std::unexpected(text.error());
    expiry_time = std::move(*text);
    fixed.end = end;
  }
  fixed.options = keys::limit_options(limits, expiry_time);
  fixed.words = keys::limits_words(limits, fixed.end);
  return fixed;
}

bool from_keeps_out(const keys::DeviceLimits& limits, std::string_view address) {
  // Only a result of exactly 1 lets the address in; every other result counts as kept out. Without
  // a list, no address is kept out.
  return limits.from && keys::sshd_from_match(address, *limits.from) != 1;
}

std::optional<std::string> from_warning(const keys::DeviceLimits& limits, std::optional<std::string_view> address) {
  if (!address || !from_keeps_out(limits, *address)) return std::nullopt;
  return fmt::format("warning: the device asks from {}, which --from keeps out: its key will not log in from there\n",
                     protocol::visible_controls(*address));
}

std::string limited_line(const FixedLimits& limits, std::string_view line) {
  if (limits.options.empty()) return std::string(line);
  return fmt::format("{} {}", limits.options, line);
}

}  // namespace ostlink::serve
