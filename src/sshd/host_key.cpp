// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/host_key.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "protocol/bare_key.hpp"
#include "protocol/base64.hpp"
#include "protocol/utf8.hpp"
#include "sshd/ssh_probe.hpp"
#include "sys/child_process.hpp"

namespace ostlink::sshd {
namespace {

// -T bounds each of ssh-keyscan's connections, not its whole run; this bounds
// the run, so a scanner stuck elsewhere cannot hold serve for ever.
constexpr std::chrono::milliseconds kKeyscanDeadline{15000};
// As long as ssh-keyscan's own -T 3.
constexpr std::chrono::milliseconds kProbeLimit{3000};

// Lower is better: Ed25519 first, then ECDSA by curve size, RSA last.
std::optional<int> host_key_rank(std::string_view type) {
  constexpr std::string_view ranked[] = {
      "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa",
  };
  const auto it = std::find(std::begin(ranked), std::end(ranked), type);
  if (it == std::end(ranked)) return std::nullopt;
  return static_cast<int>(it - std::begin(ranked));
}

std::vector<std::string_view> split_fields(std::string_view line) {
  constexpr std::string_view space = " \t\r\n\v\f";
  std::vector<std::string_view> fields;
  for (;;) {
    const auto start = line.find_first_not_of(space);
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(space), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

}  // namespace

Result<std::string> check_fingerprint_override(std::string_view text) {
  if (auto digest = parse_fingerprint(text); !digest) return std::unexpected(digest.error());
  return std::string(text);
}

Result<std::string> choose_host_key(std::string_view keyscan_output, std::string_view host, uint16_t port) {
  const std::string text = protocol::utf8_lossy(keyscan_output);
  std::optional<int> chosen_rank;
  std::string chosen;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto eol = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));

    // Field one is the host as ssh-keyscan prints it; comment lines
    // ("# host:port SSH-2.0-...") fall out because their second field is
    // not a ranked key type.
    const auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    const auto rank = host_key_rank(fields[1]);
    if (!rank || (chosen_rank && *rank >= *chosen_rank)) continue;
    auto key = protocol::parse_bare_public_key(std::string(fields[1]) + " " + std::string(fields[2]));
    if (!key) continue;
    auto fingerprint = fingerprint_text(key->key.get());
    if (!fingerprint) continue;
    chosen_rank = rank;
    chosen = std::move(*fingerprint);
  }
  if (!chosen_rank) {
    return message_error(fmt::format("{}:{} did not present an SSH host key supported by Ostrel", host, port));
  }
  return chosen;
}

Result<std::string> discover_host_key(const std::string& host, uint16_t port) {
  // No host name or address begins with "-"; such a text would reach
  // ssh-keyscan as an option instead of the host to scan.
  if (host.starts_with('-')) return message_error(fmt::format("SSH hostname must not begin with \"-\": {}", host));
  const std::string port_text = std::to_string(port);
  auto child = sys::run_captured({"ssh-keyscan", "-T", "3", "-t", "ed25519,ecdsa,rsa", "-p", port_text, host},
                                 kKeyscanDeadline);
  if (!child) return message_error(fmt::format("could not run ssh-keyscan: {}", child.error()));
  if (child->timed_out) {
    return message_error(fmt::format(
        "could not discover the SSH host key for {}:{}: ssh-keyscan did not finish within {} seconds; "
        "pass --ssh-fingerprint",
        host, port, std::chrono::duration_cast<std::chrono::seconds>(kKeyscanDeadline).count()));
  }
  // Any key line counts even after a failure: ssh-keyscan can fail on one
  // key type and still have printed another.
  if (!child->success && child->out.empty()) return message_error(failed_scan_message(host, port, kProbeLimit));
  return choose_host_key(child->out, host, port);
}

Result<std::string> host_key_to_pin(const std::optional<std::string>& given, const Preflight& check,
                                    const std::string& host, uint16_t port) {
  if (given) return *given;
  if (check.host_key()) return *check.host_key();
  return discover_host_key(host, port);
}

}  // namespace ostlink::sshd
