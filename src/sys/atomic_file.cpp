#include "sys/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/directory.hpp"
#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

// Names are drawn from 62^6 possibilities; only someone who can already write
// in the directory can make them collide this often.
constexpr int kMaxNameAttempts = 128;
constexpr size_t kRandomChars = 6;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

bool is_twin_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomChars) return false;
  return name.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::expected<void, IoError> truncate_to(int fd, off_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<void, IoError> fchmod_to(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(IoError::last());
  return {};
}

// The temporary twin of the target; unlinked unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(TempFile&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::move(o.fd_)), renamed_(std::exchange(o.renamed_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }

  std::expected<void, IoError> fill(std::string_view contents, mode_t mode) {
    if (auto r = fchmod_to(fd_.get(), mode); !r) return r;
    if (auto r = write_all(fd_.get(), contents); !r) return r;
    if (auto r = fsync(fd_.get()); !r) return r;
    return fd_.close();
  }

  std::expected<void, IoError> rename_to(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last());
    renamed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  Fd fd_;
  bool renamed_ = false;
};

std::expected<TempFile, IoError> create_temp_beside(const std::filesystem::path& dir,
                                                    const TempNameSource& next_name) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto name = next_name();
    if (!name) return std::unexpected(name.error());
    auto path = dir / *name;
    auto fd = open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) return TempFile(std::move(path), std::move(*fd));
    if (fd.error().code != EEXIST) return std::unexpected(fd.error());
  }
  return std::unexpected(IoError::custom("too many temporary files exist"));
}

}  // namespace

std::expected<void, IoError> append_whole(int fd, std::string_view data) {
  auto before = fstat(fd);
  if (!before) return std::unexpected(before.error());
  auto written = write_all(fd, data);
  if (written) written = fsync(fd);
  if (!written) {
    // The first error is the one that matters; the cut-back is best effort.
    (void)truncate_to(fd, before->st_size);
    return written;
  }
  return {};
}

std::expected<std::string, IoError> random_temp_name(std::string_view prefix) {
  std::string name(prefix);
  const size_t size = name.size() + kRandomChars;
  while (name.size() < size) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return std::unexpected(IoError::custom("could not get random bytes for a temporary file name"));
    }
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: dropping larger bytes keeps every character equally likely.
      if (b < 248 && name.size() < size) name += kAlphabet[b % kAlphabet.size()];
    }
  }
  return name;
}

std::string twin_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".ostlink-";
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name) {
  const auto dir = directory_of(target);
  const std::string prefix = twin_prefix(target);
  const TempNameSource twin_name = [&prefix] { return random_temp_name(prefix); };
  auto temp = create_temp_beside(dir, next_name ? next_name : twin_name);
  if (!temp) return std::unexpected(temp.error());
  if (auto r = temp->fill(contents, mode); !r) return r;
  if (auto r = temp->rename_to(target); !r) return r;
  return fsync_directory(dir);
}

std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target) {
  const std::string prefix = twin_prefix(target);
  auto dir_fd = open(directory_of(target).string(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // The stream takes its own descriptor, so ours stays valid for the *at calls.
  const int list_fd = ::dup(dir_fd->get());
  if (list_fd < 0) return std::unexpected(IoError::last());
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const auto error = IoError::last();
    ::close(list_fd);
    return std::unexpected(error);
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    struct stat st;
    if (!is_twin_name(e->d_name, prefix)) continue;
    if (::fstatat(dir_fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  size_t removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace ostlink::sys
