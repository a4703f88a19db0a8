// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd_config read for one account and one connection as sshd reads it: the
// file once for its global settings (where only `Match all` applies), then
// again with the connection's facts, where each Match block that applies
// overrides them; within each reading the first value met wins. `Include`
// takes glob patterns relative to /etc/ssh, and a Match block's state stays
// within the file that opened it. Files come through a reader, so tests give
// them as strings.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_release.hpp"
#include "sshd/sshd_settings.hpp"

namespace ostlink::sshd {

// What Match criteria are judged against.
struct MatchFacts {
  std::string user;
  std::vector<std::string> groups;  // the account's group names, primary first
  std::string host;                 // the client's name; its address under UseDNS no
  std::string address;              // the client's address
  std::string local_address;
  uint16_t local_port = 0;
};

class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // The file's bytes; an error when it cannot be read.
  virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  // The sorted names a glob pattern matches; none is not an error.
  virtual std::vector<std::filesystem::path> glob(const std::string& pattern) = 0;
};

struct EvaluatedConfig {
  SshdSettings settings;
  // Criteria this reader cannot judge (taken as not matching): said, not hidden.
  std::vector<std::string> warnings;
  // A Match line names Host: judged against the address, which is right only
  // under UseDNS no.
  bool matches_host = false;
};

// An error names the file and line sshd would refuse to start with.
// `command_line` holds the -o settings sshd was started with: read before
// the file, so they win over its global values (not over Match blocks).
Result<EvaluatedConfig> evaluate_sshd_config(const std::filesystem::path& config, ConfigReader& reader,
                                             const MatchFacts& facts, keys::SshdRelease release,
                                             const std::vector<std::string>& command_line = {});

// One Match line's criteria: 1 it applies, 0 it does not, -1 sshd refuses
// the line. Without facts (sshd's first reading) only `all` applies.
int match_criteria(const std::vector<std::string>& words, const MatchFacts* facts, std::vector<std::string>& warnings);

}  // namespace ostlink::sshd
