// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Feeds bytes to the sshd_config reader: the line splitter of the release the
// first byte picks, then the whole reading for an account, where every
// Include names the same bytes again (so nesting and its limits are reached)
// and the result is made into a view. Keywords come out lowercased and
// non-empty; nothing may crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshd/config_eval.hpp"
#include "sshd/config_parser.hpp"
#include "sshd/view_from_settings.hpp"

namespace {

using namespace ostlink;

class SameBytes final : public sshd::ConfigReader {
 public:
  explicit SameBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> read(const std::filesystem::path&) override { return bytes_; }
  std::vector<std::filesystem::path> glob(const std::string& pattern) override {
    if (pattern.find("none") != std::string::npos) return {};
    return {std::filesystem::path(pattern)};
  }

 private:
  std::string bytes_;
};

constexpr keys::SshdRelease kReleases[] = {{8, 0}, {8, 4}, {9, 2}, {10, 2}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const keys::SshdRelease release = kReleases[data[0] % 4];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto lines = sshd::parse_sshd_config(bytes, release)) {
    for (const auto& line : *lines) {
      if (line.keyword.empty()) std::abort();
      for (char c : line.keyword) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  SameBytes reader(bytes);
  const sshd::MatchFacts facts{"alice", {"alice", "staff"}, "127.0.0.1", "127.0.0.1", "127.0.0.1", 22};
  auto evaluated = sshd::evaluate_sshd_config("/etc/ssh/sshd_config", reader, facts, release);
  if (!evaluated) return 0;
  const sys::AccountEntry account{"alice", 1000, 1000, "/home/alice"};
  const auto view = sshd::view_from_settings(evaluated->settings, account, release,
                                             [](const std::string&) { return std::vector<std::filesystem::path>{}; });
  for (const auto& file : view.files) {
    if (!file.is_absolute()) std::abort();
  }
  return 0;
}
