// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/path_chain.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

ChainLink link_of(const std::filesystem::path& path, const struct stat& st) {
  return ChainLink{path, st.st_uid, st.st_mode};
}

}  // namespace

std::expected<std::vector<ChainLink>, IoError> directory_chain(const std::filesystem::path& dir) {
  const auto what = [&] { return "cannot check " + dir.string(); };
  std::error_code ec;
  // sshd resolves the path the same way before it judges the directories.
  const auto real = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).about(what()));

  auto base = open("/", kDirFlags);
  if (!base) return std::unexpected(base.error().about(what()));
  auto st = fstat(base->get());
  if (!st) return std::unexpected(st.error().about(what()));
  std::vector<ChainLink> chain{link_of("/", *st)};
  // A directory we may pass through but not read (mode 0711) cannot be
  // opened; it is judged by name from the last one we hold, and the walk goes
  // on from there.
  std::filesystem::path here = "/";
  std::filesystem::path below_base;
  for (const auto& part : real.relative_path()) {
    here /= part;
    below_base /= part;
    auto fd = open_at(base->get(), below_base.string(), kDirFlags);
    if (fd) {
      st = fstat(fd->get());
      if (!st) return std::unexpected(st.error().about(what()));
      if (!S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR).about(what()));
      base = std::move(fd);
      below_base.clear();
    } else if (fd.error().code == EACCES) {
      struct stat by_name {};
      if (::fstatat(base->get(), below_base.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::last().about(what()));
      }
      if (!S_ISDIR(by_name.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR).about(what()));
      st = by_name;
    } else {
      return std::unexpected(fd.error().about(what()));
    }
    chain.push_back(link_of(here, *st));
  }
  return chain;
}

}  // namespace ostlink::sys
