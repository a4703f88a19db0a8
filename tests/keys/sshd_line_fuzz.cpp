// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's reading of one authorized_keys line, on any bytes: nothing may
// crash, a key read back from its canonical identity must be the same key
// with the same fingerprint, and judging the line (options, dates, from=)
// must stay within its own answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/line_verdict.hpp"
#include "keys/sshd_line.hpp"

namespace {

void check(std::string_view line) {
  const auto read = ostlink::keys::read_sshd_line(line);
  if (read) {
    const auto again = ostlink::keys::read_sshd_line(read->key.identity());
    if (!again || again->key != read->key || again->key.fingerprint() != read->key.fingerprint()) std::abort();
  }
  // Each release's verdict, and the two answers for a release not known: what
  // every release accepts, some release accepts.
  const ostlink::keys::SshdRelease releases[] = {{}, {8, 0}, {9, 0}, {10, 2}};
  for (const auto& release : releases) {
    const ostlink::keys::SshdRules rules{.release = release};
    const auto verdict = ostlink::keys::judge_line(line, 1797416352, "127.0.0.1", rules);
    if (verdict.holds_key() != read.has_value()) std::abort();
    if (!verdict.holds_key() && (verdict.accepted() || verdict.may_be_accepted)) std::abort();
    if (verdict.accepted() && !verdict.may_be_accepted) std::abort();
    if (verdict.admits_now() && !verdict.may_admit_now) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same bytes as an options field before a real key.
  check(input + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX c");
  return 0;
}
