// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs a test in one time zone (a POSIX rule, so no zone files are needed)
// and gives the process its own zone back afterwards; shared by the tests of
// expiry times and of the zone sshd reads them in.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ostlink::test_zone {

class InZone {
 public:
  explicit InZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~InZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace ostlink::test_zone
