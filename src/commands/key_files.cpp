// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/key_files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "keys/sshd_release.hpp"
#include "store/authorized_keys.hpp"
#include "sys/fd.hpp"
#include "sys/line_reader.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

// is_missing() recognises this error by its ending, so the text must stay last in the message and
// differ from the endings of other refusals.
constexpr std::string_view kMissing = " does not exist: nothing is enrolled for this account";

// Why the file cannot be opened, with its path and what to do next: the
// person may well have given no path at all, and a dotfile manager's link in
// place of the file is common.
std::unexpected<AppError> open_refusal(const fs::path& path, const sys::IoError& error) {
  const std::string shown = path.string();
  std::error_code ec;
  // ELOOP can also come from links in a parent directory, so the advice about the file being a
  // link is given only when the last component is one.
  const bool link = fs::is_symlink(fs::symlink_status(path, ec));
  if (error.code == ENOENT) return message_error(shown + std::string(kMissing));
  if (error.code == ELOOP && link) {
    return message_error(fmt::format("{} is a symbolic link; ostlink does not follow links in the path it "
                                     "changes: point --authorized-keys at the file itself",
                                     shown));
  }
  if (error.code == EACCES || error.code == EPERM) {
    return message_error(fmt::format("{} cannot be read: {}; run ostlink as the account it belongs to", shown,
                                     error.text()));
  }
  return std::unexpected(AppError(error.about(fmt::format("cannot read {}", shown))));
}

std::unexpected<AppError> not_regular(const fs::path& path) {
  return message_error(fmt::format(
      "{} is not a regular file: point --authorized-keys at the authorized_keys file itself", path.string()));
}

}  // namespace

bool is_missing(const AppError& error) { return error.text().ends_with(kMissing); }

// sshd's view is learned before act_as runs, and a named path is checked only after it.
Result<KeyFiles> key_files(const std::optional<fs::path>& named, const SshdChoice& choice, const Environment& env) {
  auto acting = sshd::choose_account(choice.user);
  if (!acting) return std::unexpected(acting.error());
  sshd::ViewRequest request{acting->account, choice.ssh_port, choice.sshd_config, env.ssh_connection_value};
  auto view = sshd::learn_account_view(request);
  if (!view) return std::unexpected(view.error());
  // The tests' private sshd of another release than the installed one.
  if (env.sshd_release_for_tests) {
    // A value of "9.6" is read as the identification "SSH-2.0-OpenSSH_9.6"; one that does not
    // parse leaves the learned release in place.
    if (auto release = keys::release_from_identification("SSH-2.0-OpenSSH_" + *env.sshd_release_for_tests)) {
      view->rules.release = *release;
    }
  }
  if (auto a = sshd::act_as(*acting); !a) return std::unexpected(a.error());
  if (named && !acting->by) {
    if (auto c = sshd::check_not_foreign(*named); !c) return std::unexpected(c.error());
  }
  KeyFiles files{std::move(*acting), std::move(*view), {}, {}, named.has_value()};
  files.files = named ? std::vector<fs::path>{*named} : files.view.files;
  // `read` is `files` plus the view's files not yet in it: with /tmp/k named and sshd reading A
  // and B, `files` is {/tmp/k} and `read` is {/tmp/k, A, B}. Paths compare as spelled, so two
  // spellings of one file are both kept.
  files.read = files.files;
  for (const auto& path : files.view.files) {
    if (std::ranges::find(files.read, path) == files.read.end()) files.read.push_back(path);
  }
  return files;
}

Result<sys::Fd> open_key_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOFOLLOW refuses a link
  // as the last component. The type is then checked on the descriptor, so a path swapped after the
  // open changes nothing.
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return open_refusal(path, fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(fmt::format("cannot read {}", path.string())));
  if (!S_ISREG(st->st_mode)) return not_regular(path);
  return std::move(*fd);
}

Result<std::string> read_key_file(const fs::path& path) {
  auto fd = open_key_file(path);
  if (!fd) return std::unexpected(fd.error());
  auto text = sys::read_bounded(fd->get(), kMaxAuthorizedKeysBytes);
  if (!text) return std::unexpected(text.error().about(fmt::format("cannot read {}", path.string())));
  if (!*text) {
    return message_error(fmt::format("{} is larger than {} MiB", path.string(), kMaxAuthorizedKeysBytes >> 20));
  }
  return std::move(**text);
}

Result<void> for_each_line(int fd, const fs::path& path, const std::function<bool(std::string_view)>& visit) {
  // The descriptor may have been read before; without the rewind the walk would start at its old
  // offset and number the lines wrongly.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(sys::IoError::last().about(fmt::format("cannot read {}", path.string())));
  }
  sys::LineReader lines(fd, kMaxAuthorizedKeysBytes);
  for (;;) {
    auto line = lines.next();
    // This can come after earlier lines were already visited, so a caller must not take what it
    // gathered as the whole file.
    if (!line && line.error().code == EFBIG) {
      return message_error(fmt::format("{} is larger than {} MiB", path.string(), kMaxAuthorizedKeysBytes >> 20));
    }
    if (!line) return std::unexpected(line.error().about(fmt::format("cannot read {}", path.string())));
    if (!*line) return {};
    std::string_view text = **line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Stopping early is reported as success, like reaching the end; a visitor that stops for a
    // failure must keep that failure itself.
    if (!visit(text)) return {};
  }
}

Result<void> for_each_row_of(int fd, const fs::path& path, uint64_t now, std::optional<std::string_view> client,
                             const std::function<bool(const KeyRow&)>& visit, const keys::SshdRules& rules,
                             const LinePick& pick) {
  size_t number = 0;
  return for_each_line(fd, path, [&](std::string_view line) {
    ++number;
    if (pick && !pick(number, line)) return true;
    auto row = read_key_row(number, line, now, client, rules);
    // A line that is no row carries on the walk; only `visit` can end it early without an error.
    return !row || visit(*row);
  });
}

Result<void> for_each_file_row(const fs::path& path, uint64_t now, std::optional<std::string_view> client,
                               const std::function<bool(const KeyRow&)>& visit, const keys::SshdRules& rules,
                               const LinePick& pick) {
  auto fd = open_key_file(path);
  if (!fd) return std::unexpected(fd.error());
  return for_each_row_of(fd->get(), path, now, client, visit, rules, pick);
}

}  // namespace ostlink
