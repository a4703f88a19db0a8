// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `sshd -T` prints, read back: one lowercase "keyword value" per line,
// for the connection given with -C, with every default filled in and the
// algorithm lists already assembled. The best source there is: sshd's own
// reading of its own configuration.
#include <string_view>

#include "sshd/sshd_settings.hpp"

namespace ostlink::sshd {

// Lines that are not "keyword value" are passed over: sshd prints nothing
// else on its standard output in this mode.
SshdSettings parse_sshd_test_output(std::string_view output);

}  // namespace ostlink::sshd
