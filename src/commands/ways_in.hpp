// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The lock-out guard's question: does a key to log in with stay? A
// remaining line counts when the verdict, with sshd's settings, lets the
// session's client in with a shell, and, when the local sshd can be asked,
// when sshd answers that it admits the key. The query comes from a loopback
// address, so a line whose from= lets the session's client in but not that
// address is judged by the verdict alone.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sshd/key_query.hpp"
#include "store/key_list.hpp"

namespace ostlink {

class WaysIn {
 public:
  // `query` may be null: the verdict alone decides.
  explicit WaysIn(sshd::KeyQuery* query) : query_(query) {}

  // Whether the row is a way in. Answers are kept by key, so the same key
  // asked again under the lock costs nothing.
  bool counts(const KeyRow& row);

 private:
  bool query_can_judge(const KeyRow& row) const;

  sshd::KeyQuery* query_;
  bool query_failed_ = false;
  std::map<std::string, bool, std::less<>> answers_;
};

}  // namespace ostlink
