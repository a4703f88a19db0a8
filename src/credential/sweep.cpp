// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/sweep.hpp"

#include <fmt/format.h>

#include "credential/run_dir.hpp"
#include "keys/line_verdict.hpp"

namespace ostlink::credential {

bool Sweep::operator()(std::string_view line) {
  auto temporary = read_temporary_line(line);
  if (!temporary) return false;
  // Its expiry as sshd reads it (any of sshd's forms of the time).
  const auto verdict = keys::judge_line(line, static_cast<uint64_t>(now_), std::nullopt, keys::SshdRules{});
  if (verdict.options.expiry) temporary->expiry = static_cast<int64_t>(*verdict.options.expiry);
  const auto state = credential_state(*temporary, now_);
  if (state == CredentialState::Live) return false;
  dropped_.push_back({std::move(*temporary), state});
  return true;
}

size_t Sweep::finish(const sys::Console& console, const std::filesystem::path& authorized_keys) {
  const size_t removed = dropped_.size();
  for (const auto& d : dropped_) {
    // An expired line of a run that still lives keeps that run's directory:
    // remove_ended_run_dir finds its lock held.
    if (d.line.socket) (void)remove_ended_run_dir(*d.line.socket);
    const char* what = d.state == CredentialState::Expired ? "an expired temporary pairing key"
                                                           : "the temporary pairing key of an ended run";
    (void)console.write_err(fmt::format("warning: removed {} from {}\n", what, authorized_keys.string()));
  }
  dropped_.clear();
  return removed;
}

}  // namespace ostlink::credential
