// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "view_commands.hpp"

#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "sshd/account_view.hpp"
#include "sshd/config_eval.hpp"
#include "sshd/pubkey_algorithms.hpp"
#include "sshd/sshd_test_output.hpp"
#include "sshd/view_from_settings.hpp"
#include "sys/fd.hpp"
#include "sys/path_glob.hpp"
#include "sys/user_groups.hpp"

namespace testkit {
namespace {

using ostlink::message_error;
using ostlink::Result;
using namespace ostlink::sshd;

class DiskReader final : public ConfigReader {
 public:
  Result<std::string> read(const std::filesystem::path& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return message_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::filesystem::path> glob(const std::string& pattern) override {
    return ostlink::sys::glob_paths(pattern);
  }
};

Result<ostlink::keys::SshdRelease> release_of(const std::string& text) {
  auto r = ostlink::keys::release_from_sshd_version("OpenSSH_" + text);
  if (!r) return message_error("RELEASE must be like 9.2");
  return *r;
}

Result<ostlink::sys::AccountEntry> account_of(const std::string& name) {
  auto user = ostlink::sys::look_up_account(name);
  if (!user || !*user) return message_error("no account " + name);
  return **user;
}

std::string json_of(const AccountView& v) {
  nlohmann::json j;
  j["files"] = nlohmann::json::array();
  for (const auto& f : v.files) j["files"].push_back(f.string());
  const auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  j["authorized_keys_command"] = opt(v.authorized_keys_command);
  j["authorized_keys_command_user"] = opt(v.authorized_keys_command_user);
  j["trusted_user_ca_keys"] = opt(v.trusted_user_ca_keys);
  j["revoked_keys"] = opt(v.revoked_keys);
  j["pubkey_authentication"] = v.rules.pubkey_authentication;
  const auto& algorithms = v.rules.accepted_algorithms;
  j["accepted_algorithms"] = algorithms ? nlohmann::json(*algorithms) : nlohmann::json();
  j["required_rsa_size"] = v.rules.required_rsa_size;
  j["use_dns"] = v.rules.use_dns;
  j["strict_modes"] = v.strict_modes;
  j["max_auth_tries"] = v.max_auth_tries;
  j["pubkey_auth_options"] = v.pubkey_auth_options;
  j["release"] = v.rules.release.text();
  j["source"] = v.source;
  j["sshd"] = v.sshd.string();
  j["config"] = v.config.string();
  j["host"] = v.host;
  j["port"] = v.port;
  j["warnings"] = v.warnings;
  return j.dump();
}

const auto kGlob = [](const std::string& p) { return ostlink::sys::glob_paths(p); };

}  // namespace

Result<std::string> config_view(const Args& a) {
  auto account = account_of(a[1]);
  if (!account) return std::unexpected(account.error());
  auto release = release_of(a[5]);
  if (!release) return std::unexpected(release.error());
  uint16_t port = 0;
  std::from_chars(a[4].data(), a[4].data() + a[4].size(), port);
  const MatchFacts facts{account->name, ostlink::sys::group_names(*account), a[2], a[2], a[3], port};
  DiskReader reader;
  auto evaluated = evaluate_sshd_config(a[0], reader, facts, *release);
  if (!evaluated) return std::unexpected(evaluated.error());
  auto view = view_from_settings(evaluated->settings, *account, *release, kGlob);
  view.warnings.insert(view.warnings.end(), evaluated->warnings.begin(), evaluated->warnings.end());
  return json_of(view);
}

Result<std::string> test_output_view(const Args& a) {
  auto account = account_of(a[0]);
  if (!account) return std::unexpected(account.error());
  auto release = release_of(a[1]);
  if (!release) return std::unexpected(release.error());
  const std::string output((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return json_of(view_from_settings(parse_sshd_test_output(output), *account, *release, kGlob));
}

Result<std::string> assemble_algorithms(const Args& a) {
  auto release = release_of(a[0]);
  if (!release) return std::unexpected(release.error());
  std::string out;
  for (std::string line; std::getline(std::cin, line);) {
    auto list = assemble_pubkey_algorithms(line, *release);
    std::string text = list ? "" : "error";
    for (const auto& name : list ? *list : std::vector<std::string>{}) text += (text.empty() ? "" : ",") + name;
    out += (out.empty() ? "" : "\n") + text;
  }
  return out;
}

Result<std::string> learned_view(const Args& a) {
  ViewRequest request{a[0], {}, {}, {}};
  if (a[1] != "-") {
    uint16_t port = 0;
    std::from_chars(a[1].data(), a[1].data() + a[1].size(), port);
    request.port = port;
  }
  if (a[2] != "-") request.config = a[2];
  if (a[3] != "-") request.ssh_connection = a[3];
  auto view = learn_account_view(request);
  if (!view) return std::unexpected(view.error());
  return json_of(*view);
}

}  // namespace testkit
