// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/view_from_settings.hpp"

#include <strings.h>

#include <cstdlib>

#include "sshd/pubkey_algorithms.hpp"
#include "sshd/sshd_patterns.hpp"
#include "sys/account.hpp"

namespace ostlink::sshd {
namespace {

// Builds the account view for one user from a set of sshd settings, whether sshd printed them or
// they were read from its configuration. It starts from the release's default view and overwrites
// what the settings speak to, through small readers that take an absent keyword as "keep the
// default" or as unset. Key file entries are expanded first for `~`, then for % escapes, then for
// wildcards. An entry or algorithm list that cannot be used becomes a warning in the view, so a
// view always comes back.
bool is_none(std::string_view text) { return text.size() == 4 && ::strncasecmp(text.data(), "none", 4) == 0; }

// Null for an absent keyword and for an empty list alike, so callers may use front() on whatever
// else they get. The pointer reaches into s and lasts only as long as that entry does.
const std::vector<std::string>* value_of(const SshdSettings& s, const std::string& keyword) {
  const auto it = s.values.find(keyword);
  return it == s.values.end() || it->second.empty() ? nullptr : &it->second;
}

// Reads the first argument only; "none" in any case counts as unset.
std::optional<std::string> one(const SshdSettings& s, const std::string& keyword) {
  const auto* v = value_of(s, keyword);
  if (!v || is_none(v->front())) return std::nullopt;
  return v->front();
}

// The fallback serves an absent keyword only. A value that is present is true just when it is
// exactly "yes".
bool flag(const SshdSettings& s, const std::string& keyword, bool fallback) {
  const auto* v = value_of(s, keyword);
  return v ? v->front() == "yes" : fallback;
}

// The whole text has to be a number: "6" gives 6, while "6x" and "-1" give nullopt, which leaves
// the caller's default in place.
std::optional<unsigned> number(const SshdSettings& s, const std::string& keyword) {
  const auto* v = value_of(s, keyword);
  if (!v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v->front().c_str(), &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

std::string joined(const std::vector<std::string>& words, std::string_view by) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += by;
    out += w;
  }
  return out;
}

bool has_glob(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// sshd expands `~` and `~user` in a file name as it reads its configuration,
// for the user it runs as (root).
Result<std::string> expand_tilde(const std::string& name) {
  if (!name.starts_with('~')) return name;
  const auto slash = name.find('/');
  // For "~bob/keys" the slash is at 4, so substr(1, 3) gives "bob"; "~/keys" gives an empty name,
  // which stands for uid 0 below.
  const std::string user = name.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto entry = user.empty() ? sys::look_up_account(uid_t{0}) : sys::look_up_account(user);
  // Two failures are kept apart: the lookup itself failing, and a lookup that worked but found no
  // such user.
  if (!entry) return std::unexpected(entry.error().about("cannot read the user database"));
  if (!*entry) return message_error("no such user as in " + name);
  std::string home = (*entry)->home.string();
  if (slash == std::string::npos) return home;
  // A home of "/" already ends in the separator and must not get a second one.
  if (!home.ends_with('/')) home += '/';
  return home + name.substr(slash + 1);
}

}  // namespace

// With user alice and home /home/alice, "/etc/keys/%u" becomes "/etc/keys/alice" and ".ssh/keys"
// becomes "/home/alice/.ssh/keys". It is a single pass, so a % inside the home or the name is
// copied, not expanded again.
Result<std::string> expand_authorized_keys_entry(std::string_view entry, const sys::AccountEntry& account) {
  std::string out;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '%') {
      out += entry[i];
      continue;
    }
    // Steps onto the escape letter; the end check must come before entry[i] is read below.
    if (++i == entry.size()) return message_error("a % at the end of " + std::string(entry));
    switch (entry[i]) {
      case '%': out += '%'; break;
      case 'h': out += account.home.string(); break;
      case 'u': out += account.name; break;
      case 'U': out += std::to_string(account.uid); break;
      default: return message_error("unknown escape %" + std::string(1, entry[i]) + " in " + std::string(entry));
    }
  }
  // Tested after expansion, so that "%h/keys" with an absolute home is not put under the home a
  // second time.
  if (!out.starts_with('/')) out = account.home.string() + "/" + out;
  return out;
}

AccountView view_from_settings(const SshdSettings& s, const sys::AccountEntry& account, keys::SshdRelease release,
                               const std::function<std::vector<std::filesystem::path>(const std::string&)>& glob) {
  AccountView view = default_account_view(account.name, account.home, release);
  if (const auto* entries = value_of(s, "authorizedkeysfile")) {
    // A configured list replaces the default files as a whole; if "none" is its only entry, no
    // file is left.
    view.files.clear();
    for (const auto& entry : *entries) {
      if (is_none(entry)) continue;
      // sshd's own output has `~` expanded already, but its % escapes still go through the next
      // step.
      auto unquoted = s.from_sshd ? Result<std::string>(entry) : expand_tilde(entry);
      auto path = unquoted ? expand_authorized_keys_entry(*unquoted, account) : unquoted;
      if (!path) {
        view.warnings.push_back("sshd refuses the AuthorizedKeysFile entry " + entry + ": " + path.error().text());
        continue;
      }
      // From 10.0 on an entry may name several files, or none when nothing matches. For older and
      // unknown releases the wildcard characters are kept as part of the file name.
      if (release.known() && release.at_least(10, 0) && has_glob(*path)) {
        for (auto& match : glob(*path)) view.files.push_back(std::move(match));
      } else {
        view.files.emplace_back(*path);
      }
    }
  }
  // Without a user to run it as, sshd skips the command.
  if (auto command = one(s, "authorizedkeyscommand")) {
    view.authorized_keys_command_user = one(s, "authorizedkeyscommanduser");
    if (view.authorized_keys_command_user) {
      view.authorized_keys_command = std::move(command);
    } else {
      view.warnings.push_back("sshd skips AuthorizedKeysCommand " + *command + ": no AuthorizedKeysCommandUser is set");
    }
  }
  view.trusted_user_ca_keys = one(s, "trustedusercakeys");
  view.revoked_keys = one(s, "revokedkeys");
  view.rules.pubkey_authentication = flag(s, "pubkeyauthentication", true);
  view.rules.use_dns = flag(s, "usedns", false);
  view.strict_modes = flag(s, "strictmodes", true);
  if (auto tries = number(s, "maxauthtries")) view.max_auth_tries = *tries;
  if (release.known() && release.at_least(9, 1)) {
    if (auto size = number(s, "requiredrsasize")) view.rules.required_rsa_size = *size;
  }
  if (const auto* options = value_of(s, "pubkeyauthoptions")) view.pubkey_auth_options = joined(*options, " ");
  const auto* algorithms = value_of(s, "pubkeyacceptedalgorithms");
  // sshd's own list is final, so it is only split at its commas; assembling it would treat it as a
  // configured value.
  if (algorithms && s.from_sshd) {
    std::vector<std::string> list;
    for (auto name : split_commas(algorithms->front())) {
      if (!name.empty()) list.emplace_back(name);
    }
    view.rules.accepted_algorithms = std::move(list);
  } else if (algorithms || release.known()) {
    // Reached with a configured value, or with none when the release is known. With neither, the
    // algorithms default_account_view set stay, as they do when the list is refused.
    auto list = assemble_pubkey_algorithms(algorithms ? algorithms->front() : "", release);
    if (list) {
      view.rules.accepted_algorithms = std::move(*list);
    } else {
      view.warnings.push_back("sshd refuses " + std::string(pubkey_algorithms_keyword(release)) + ": " +
                              list.error().text());
    }
  }
  return view;
}

}  // namespace ostlink::sshd
