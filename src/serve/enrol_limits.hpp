// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The limits of one enrolment, fixed when the host user is shown them: the
// end of a --valid-for is counted from that moment, so the time the block
// names is the time written into the line, whatever the answer costs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "credential/expiry_time.hpp"
#include "keys/device_limits.hpp"

namespace ostlink::serve {

struct FixedLimits {
  std::string words;           // "for 7 days, until ...; only from ...; terminal only"; empty: none
  std::string options;         // the options field for the line; empty: none
  std::optional<int64_t> end;  // when sshd stops taking the key (Unix seconds)
};

// The limits the command line asks for. The from= list is judged here,
// before any window opens, for a server whose UseDNS is `use_dns`.
Result<keys::DeviceLimits> asked_limits(const std::optional<std::string>& valid_for,
                                        const std::optional<std::string>& from, bool restrict, bool use_dns);

// `now` is the wall clock in Unix seconds; `form` the expiry-time form the
// server reads. An end of ten minutes or more away is rounded up to the whole
// minute, so the minute shown is exact.
Result<FixedLimits> fix_limits(const keys::DeviceLimits& limits, credential::ExpiryForm form, int64_t now);

// Whether --from keeps `address` out, as sshd judges it.
bool from_keeps_out(const keys::DeviceLimits& limits, std::string_view address);

// A warning line when --from keeps out the address the device asks from
// (its key would not log in from there), judged as sshd judges it.
std::optional<std::string> from_warning(const keys::DeviceLimits& limits, std::optional<std::string_view> address);

// The enrolled line with the limits' options in front of it.
std::string limited_line(const FixedLimits& limits, std::string_view line);

}  // namespace ostlink::serve
