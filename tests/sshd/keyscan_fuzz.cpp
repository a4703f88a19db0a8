// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Feeds ssh-keyscan output to the host-key chooser: line splitting, field
// splitting, the rank table and the bare-key rule on whatever follows. A chosen
// key must be given as a fingerprint that parses, and it must be the key of
// the first line of the best rank present, as worked out here independently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "protocol/bare_key.hpp"
#include "protocol/utf8.hpp"
#include "sshd/host_key.hpp"

namespace {

using namespace ostlink;

int rank_of(const std::string& type) {
  const std::string ranked[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                "ssh-rsa"};
  for (int i = 0; i < 5; ++i) {
    if (ranked[i] == type) return i;
  }
  return -1;
}

// The fingerprint of the first usable key line of the best rank.
std::optional<std::string> expected_choice(std::string_view output) {
  std::istringstream lines(protocol::utf8_lossy(output));
  std::optional<std::string> best;
  int best_rank = 5;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string host, type, blob;
    if (!(fields >> host >> type >> blob)) continue;
    const int rank = rank_of(type);
    if (rank < 0 || rank >= best_rank) continue;
    const auto key = protocol::parse_bare_public_key(type + " " + blob);
    if (!key) continue;
    const auto fingerprint = sshd::fingerprint_text(key->key.get());
    if (!fingerprint) continue;
    best = *fingerprint;
    best_rank = rank;
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto chosen = sshd::choose_host_key(output, "127.0.0.1", 22);
  const auto expected = expected_choice(output);
  if (chosen.has_value() != expected.has_value()) std::abort();
  if (!chosen) return 0;
  if (*chosen != *expected || !sshd::parse_fingerprint(*chosen)) std::abort();
  return 0;
}
