// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The testkit's window on sshd's view of an account: each reader alone (the
// configuration, sshd -T's output) and the whole discovery, as JSON.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace testkit {

using Args = std::vector<std::string>;

// CONFIG USER ADDR LADDR LPORT RELEASE: the configuration read for that
// connection by the given release ("9.2").
ostlink::Result<std::string> config_view(const Args& a);
// USER RELEASE, sshd -T's output on standard input.
ostlink::Result<std::string> test_output_view(const Args& a);
// RELEASE, one PubkeyAcceptedAlgorithms value per line on standard input:
// the list sshd would hold for each, comma-separated, or "error".
ostlink::Result<std::string> assemble_algorithms(const Args& a);
// USER PORT CONFIG SSH_CONNECTION ("-" for none): what ostlink learns.
ostlink::Result<std::string> learned_view(const Args& a);

}  // namespace testkit
