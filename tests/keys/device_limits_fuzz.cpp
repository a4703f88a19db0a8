// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What a person types after --valid-for and --from. A duration read is
// within its bounds and says itself back; a from= list let through never
// makes sshd's reader report an error, reads back whole from the option we
// write, and a list fine without DNS is fine with it too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/device_limits.hpp"
#include "keys/line_verdict.hpp"
#include "keys/sshd_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  using namespace ostlink::keys;
  if (const auto valid = parse_valid_for(input)) {
    if (valid->seconds() == 0 || valid->seconds() > kMaxValidForSeconds || valid->words().empty()) std::abort();
  }
  const bool without_dns = check_from_patterns(input, false).has_value();
  const bool with_dns = check_from_patterns(input, true).has_value();
  if (without_dns && !with_dns) std::abort();
  if (with_dns) {
    for (std::string_view client : {"127.0.0.1", "::1", "192.0.2.7"}) {
      if (sshd_from_match(client, input) < 0) std::abort();
    }
    DeviceLimits limits;
    limits.from = input;
    const auto options = parse_sshd_options(limit_options(limits, std::nullopt));
    if (!options || options->from != input) std::abort();
  }
  return 0;
}
