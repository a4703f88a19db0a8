// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Taking out what earlier runs left behind when they could not clean up (kill
// -9, power loss, a full disk): their restricted lines, once the run is over
// or the line has expired, and the run's directory when it is provably ours.
// A line of a live run is never touched, nor any line without our comment.
//
// The store calls the filter under its lock while it adds the new run's line;
// only after the file has been written without those lines does finish()
// remove their directories, so no line ever names a socket path that someone
// else could claim.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "credential/temporary_line.hpp"
#include "sys/console.hpp"

namespace ostlink::credential {

class Sweep {
 public:
  explicit Sweep(int64_t now) : now_(now) {}

  // True for a temporary line that can no longer be in use.
  bool operator()(std::string_view line);
  // After the store has written the file without them: removes the ended
  // runs' directories and writes one warning per removed credential.
  // Returns how many were removed.
  size_t finish(const sys::Console& console, const std::filesystem::path& authorized_keys);

 private:
  struct Dropped {
    TemporaryLine line;
    CredentialState state;
  };
  int64_t now_;
  std::vector<Dropped> dropped_;
};

}  // namespace ostlink::credential
