// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading back the restricted lines that serve writes, and whether one can
// still be in use: by sshd's clock (its expiry time) and by its run (the lock
// of serve/run_dir.hpp). Used by the sweep at start-up; whatever lists the
// credentials of an account can tell live ones from leftovers the same way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ostlink::credential {

struct TemporaryLine {
  std::optional<int64_t> expiry;                // absent in lines written before expiry times
  std::optional<std::filesystem::path> socket;  // absent when the forced command does not read back
};

// nullopt unless the line (without its line ending) carries the temporary
// credential's comment and marker after its key.
std::optional<TemporaryLine> read_temporary_line(std::string_view line);

enum class CredentialState {
  Live,     // its run may still use it, or that cannot be told
  Expired,  // sshd refuses it already; its run may still be alive
  Ended,    // the run that wrote it is gone
};

// `now` is the wall clock in Unix seconds, compared the way sshd compares.
CredentialState credential_state(const TemporaryLine& line, int64_t now);

}  // namespace ostlink::credential
