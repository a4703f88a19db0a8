// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/strict_modes.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "sys/account.hpp"
#include "sys/fd.hpp"
#include "sys/path_chain.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The nearest directory of the path that exists; the ones below it are ours
// to create.
std::optional<fs::path> existing_directory(fs::path dir) {
  std::error_code ec;
  for (;;) {
    if (fs::is_directory(dir, ec)) return dir;
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

// The fix is meant to be pasted into a shell: a path with anything but the
// plainest characters goes in single quotes.
std::string for_shell(const std::string& path) {
  const bool plain = path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@") ==
                     std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A directory everyone may write into with the sticky bit (/tmp, /var/tmp)
// is shared on purpose, and "/" holds everything: a chmod or chown there
// would break the system for every other user, so the only safe advice is
// to keep authorized_keys out from under it.
bool shared_by_design(const fs::path& path, mode_t mode) {
  if (path == "/") return true;
  return S_ISDIR(mode) && (mode & S_IWOTH) && (mode & S_ISVTX);
}

StrictModesProblem problem(const fs::path& path, mode_t mode, std::string text, std::string fix) {
  if (shared_by_design(path, mode)) {
    return StrictModesProblem{std::move(text), "",
                              fmt::format("authorized_keys must not lie below {}", path.string())};
  }
  std::string advice = fmt::format("fix it with \"{}\"", fix);
  return StrictModesProblem{std::move(text), std::move(fix), std::move(advice)};
}

std::optional<StrictModesProblem> judge(const fs::path& path, uid_t owner, mode_t mode,
                                        const StrictModesCheck& check) {
  const std::string shown = path.string();
  if (owner != 0 && owner != check.uid) {
    return problem(path, mode,
                   fmt::format("{} belongs to uid {}, not to {}", shown, owner,
                               check.uid == 0 ? std::string("root") : check.user + " or root"),
                   fmt::format("chown {} {}", check.user, for_shell(shown)));
  }
  if (mode & (S_IWGRP | S_IWOTH)) {
    return problem(path, mode, fmt::format("{} is writable by group or others", shown),
                   fmt::format("chmod go-w {}", for_shell(shown)));
  }
  return std::nullopt;
}

// The file itself, when it is there; a link or something else in its place
// is refused later by the store with its own error.
Result<std::optional<StrictModesProblem>> judge_file(const StrictModesCheck& check) {
  auto fd = sys::open(check.authorized_keys.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().code == ENOENT || fd.error().code == ELOOP) return std::nullopt;
    return std::unexpected(fd.error().about("cannot check " + check.authorized_keys.string()));
  }
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about("cannot check " + check.authorized_keys.string()));
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  return judge(check.authorized_keys, st->st_uid, st->st_mode, check);
}

}  // namespace

Result<std::optional<StrictModesProblem>> strict_modes_problem(const StrictModesCheck& check) {
  const fs::path absolute = check.authorized_keys.is_absolute()
                                ? check.authorized_keys
                                : fs::current_path() / check.authorized_keys;
  const auto dir = existing_directory(absolute.parent_path());
  if (!dir) return std::nullopt;
  auto chain = sys::directory_chain(*dir);
  if (!chain) return std::unexpected(chain.error());
  std::error_code ec;
  auto home = fs::canonical(check.home, ec);
  if (ec) home = check.home;
  // A link out of home does not move the file out of home for the user.
  const bool under_home = within(chain->back().path, home) || within(absolute.lexically_normal(), home);

  auto problem = judge_file(check);
  if (!problem) return std::unexpected(problem.error());
  // sshd stops at the home directory; for a file elsewhere it goes up to "/".
  for (auto link = chain->rbegin(); !*problem && link != chain->rend(); ++link) {
    *problem = judge(link->path, link->owner, link->mode, check);
      if (link->path == home) break;
  }
  if (*problem) (*problem)->under_home = under_home;
  return problem;
}

Result<void> check_sshd_would_read(const fs::path& authorized_keys, bool default_path, const sys::Console& console) {
  const StrictModesCheck check{authorized_keys, sys::effective_user_home().value_or("/"), ::geteuid(),
                               sys::effective_user_name().value_or("")};
  auto problem = strict_modes_problem(check);
  if (!problem) return std::unexpected(problem.error());
  if (!*problem) return {};
  const auto& p = **problem;
  const std::string path = authorized_keys.string();
  if (p.under_home || default_path) {
    return message_error(fmt::format("sshd would ignore {}: {}; {}", path, p.text, p.advice));
  }
  (void)console.write_err(fmt::format("warning: sshd with StrictModes on would ignore {}: {}\n", path, p.text));
  return {};
}

}  // namespace ostlink
