#include "sys/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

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

std::expected<std::string, IoError> random_temp_name() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  while (name.size() < 10) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return std::unexpected(IoError::custom("could not get random bytes for a temporary file name"));
    }
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: dropping larger bytes keeps every character equally likely.
      if (b < 248 && name.size() < 10) name += alphabet[b % alphabet.size()];
    }
  }
  return name;
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  auto temp = create_temp_beside(dir, next_name);
  if (!temp) return std::unexpected(temp.error());
  if (auto r = temp->fill(contents, mode); !r) return r;
  if (auto r = temp->rename_to(target); !r) return r;
  return fsync_directory(dir);
}

}  // namespace ostlink::sys
