// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Feeds bytes as `sshd -T` output to its reader and makes a view of it: every
// keyword read is a word without blanks, every file of the view absolute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshd/sshd_test_output.hpp"
#include "sshd/view_from_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto settings = sshd::parse_sshd_test_output(output);
  for (const auto& [keyword, value] : settings.values) {
    if (keyword.empty() || keyword.find_first_of(" \n") != std::string::npos) std::abort();
  }
  const sys::AccountEntry account{"alice", 1000, 1000, "/home/alice"};
  const auto view = sshd::view_from_settings(settings, account, {9, 2},
                                             [](const std::string&) { return std::vector<std::filesystem::path>{}; });
  for (const auto& file : view.files) {
    if (!file.is_absolute()) std::abort();
  }
  return 0;
}
