#include "authorized_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keys/key_line.hpp"
#include "protocol/utf8.hpp"
#include "sys/atomic_file.hpp"
#include "sys/directory.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/ssh.hpp"

namespace ostlink {

namespace fs = std::filesystem;

namespace {

// Never follow a link planted in the last component, and never hang on a FIFO
// put where the file should be: what we judge is what we opened.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct OpenFile {
  sys::Fd fd;
  struct stat st;
};

std::optional<fs::path> parent_dir(const fs::path& path) {
  if (path.empty() || path.relative_path().empty()) return std::nullopt;
  // A bare file name lives in the current directory.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The lock file and authorized_keys itself must both be ours: a file someone
// else owns could be swapped or read under us.
Result<OpenFile> open_checked(const fs::path& path, int flags, mode_t mode) {
  auto fd = sys::open(path.string(), flags | kOpenFlags, mode);
  if (!fd) return std::unexpected(fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return message_error("authorized_keys is not a regular file");
  if (st->st_uid != ::geteuid()) return message_error("authorized_keys is not owned by the current user.");
  return OpenFile{std::move(*fd), *st};
}

Result<sys::FileLock> lock_store(const fs::path& path) {
  const auto parent = parent_dir(path);
  if (!parent) return message_error("authorized_keys has no parent");
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return message_error("authorized_keys has no file name");
  auto file = open_checked(*parent / ("." + name.string() + ".lock"), O_RDWR | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto lock = sys::FileLock::acquire(std::move(file->fd));
  if (!lock) return std::unexpected(lock.error());
  return std::move(*lock);
}

// The lock is given back on every path; an error of the operation itself
// outranks one from unlocking.
template <class T>
Result<T> unlock_after(sys::FileLock lock, Result<T> result) {
  auto unlocked = lock.unlock();
  if (result && !unlocked) return std::unexpected(unlocked.error());
  return result;
}

bool is_utf8(std::string_view text) {
  return protocol::is_valid_utf8(text.substr(protocol::ascii_prefix_length(text)));
}

Result<void> invalid_text() { return std::unexpected(sys::IoError::custom("stream did not contain valid UTF-8")); }

Result<std::string> read_text(int fd) {
  auto bytes = sys::read_all(fd);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_utf8(*bytes)) return std::unexpected(invalid_text().error());
  return std::move(*bytes);
}

// Whether any whole line of the file holds the key. The file is read in
// pieces through one buffer, so a file of megabytes costs no memory of its
// own size; a line feed is ASCII and never inside a character, so checking
// UTF-8 a run of whole lines at a time judges the whole file.
Result<bool> scan_for(int fd, const keys::IdentityMatcher& wanted, char& last_byte) {
  constexpr size_t kPiece = 1 << 20;
  std::string pending;
  bool found = false;
  for (;;) {
    const size_t old = pending.size();
    std::expected<size_t, sys::IoError> got = 0;
    pending.resize_and_overwrite(old + kPiece, [&](char* data, size_t size) {
      got = sys::read_some(fd, {data + old, size - old});
      return got ? old + *got : old;
    });
    if (!got) return std::unexpected(got.error());
    const bool at_end = *got == 0;
    if (!at_end) last_byte = pending.back();
    const size_t whole = at_end ? pending.size() : pending.rfind('\n') + 1;  // npos + 1 == 0
    const std::string_view lines = std::string_view(pending).substr(0, whole);
    if (!is_utf8(lines)) return std::unexpected(invalid_text().error());
    // Lines whose identity cannot be computed (comments, blanks, keys we do
    // not understand) simply never match. After a match the rest is still
    // read, so a file that is not text is refused as before.
    for (std::string_view rest = lines; !found && !rest.empty();) {
      const auto end = rest.find('\n');
      found = wanted.matches(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    if (at_end) return found;
    pending.erase(0, whole);
  }
}

Result<bool> add_locked(const fs::path& path, std::string_view entry) {
  auto file = open_checked(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto wanted = keys::IdentityMatcher::for_entry(entry);
  if (!wanted) return std::unexpected(wanted.error());
  char last_byte = '\n';  // an empty file needs no line feed first
  auto found = scan_for(file->fd.get(), *wanted, last_byte);
  if (!found) return std::unexpected(found.error());
  if (*found) return true;

  std::string data;
  if (last_byte != '\n') data += '\n';
  data += entry;
  data += '\n';
  if (auto r = sys::append_whole(file->fd.get(), data); !r) return std::unexpected(r.error());
  return false;
}

bool holds_any(const std::vector<keys::IdentityMatcher>& wanted, std::string_view line) {
  return std::ranges::any_of(wanted, [&](const auto& m) { return m.matches(line); });
}

Result<size_t> remove_locked(const fs::path& path, const std::vector<keys::IdentityMatcher>& wanted,
                             const RemovalGuard& guard) {
  auto file = open_checked(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  auto text = read_text(file->fd.get());
  if (!text) return std::unexpected(text.error());

  // Every line we keep keeps its own ending, carriage returns included. The
  // kept lines are moved forward within the text itself: a file of
  // megabytes is not copied into a second buffer, and lines before the
  // first dropped one do not move at all.
  std::string& kept = *text;
  size_t dropped = 0;
  size_t write = 0;
  for (size_t read = 0; read < kept.size();) {
    const auto end = kept.find('\n', read);
    const size_t next = end == std::string::npos ? kept.size() : end + 1;
    std::string_view body = std::string_view(kept).substr(read, next - read);
    if (body.ends_with('\n')) body.remove_suffix(1);
    while (body.ends_with('\r')) body.remove_suffix(1);
    if (holds_any(wanted, body)) {
      ++dropped;
    } else {
      if (write != read) std::memmove(kept.data() + write, kept.data() + read, next - read);
      write += next - read;
    }
    read = next;
  }
  kept.resize(write);
  if (dropped == 0) return dropped;
  // Judged under the lock, on what would really remain.
  if (guard) {
    if (auto r = guard(kept); !r) return std::unexpected(r.error());
  }
  if (auto r = sys::replace_file(path, kept, file->st.st_mode & 07777); !r) return std::unexpected(r.error());
  return dropped;
}

}  // namespace

Result<fs::path> default_authorized_keys_path(const std::optional<std::string>& home) {
  if (!home || home->empty()) return message_error("HOME is not set");
  return fs::path(*home) / ".ssh" / "authorized_keys";
}

Result<bool> add_authorized_key(const fs::path& path, std::string_view entry) {
  // One entry is one line: a line break inside it would smuggle in a second.
  if (entry.find_first_of("\r\n") != std::string_view::npos) {
    return message_error("invalid authorized_keys entry: line break inside the entry");
  }
  const auto parent = parent_dir(path);
  if (!parent) return message_error("authorized_keys has no parent");
  if (auto r = sys::ensure_directory(*parent, 0700); !r) return std::unexpected(r.error());
  auto lock = lock_store(path);
  if (!lock) return std::unexpected(lock.error());
  return unlock_after(std::move(*lock), add_locked(path, entry));
}

InstalledEntry::InstalledEntry(InstalledEntry&& other) noexcept
    : path_(std::move(other.path_)),
      entry_(std::move(other.entry_)),
      installed_(std::exchange(other.installed_, false)) {}

InstalledEntry::~InstalledEntry() {
  if (!installed_) return;
  // Runs while unwinding from any error, so it must not throw; the warning is
  // all the user can still be given.
  try {
    if (auto r = remove(); !r) {
      const auto warning = fmt::format("warning: could not remove temporary pairing key from {}: {}\n",
                                       path_.string(), r.error().text());
      std::fputs(warning.c_str(), stderr);
    }
  } catch (...) {
  }
}

Result<size_t> remove_key_lines(const fs::path& path, std::span<const std::string> identities,
                                const RemovalGuard& guard) {
  std::vector<keys::IdentityMatcher> wanted;
  for (const auto& identity : identities) {
    auto matcher = keys::IdentityMatcher::for_entry(identity);
    if (!matcher) return std::unexpected(matcher.error());
    wanted.push_back(std::move(*matcher));
  }
  if (!parent_dir(path)) return message_error("authorized_keys has no parent");
  auto lock = lock_store(path);
  if (!lock) return std::unexpected(lock.error());
  return unlock_after(std::move(*lock), remove_locked(path, wanted, guard));
}

Result<void> InstalledEntry::remove() {
  if (!installed_) return {};
  auto identity = entry_key_identity(entry_);
  if (!identity) return std::unexpected(identity.error());
  auto removed = remove_key_lines(path_, std::span(&*identity, 1));
  if (!removed) return std::unexpected(removed.error());
  installed_ = false;
  return {};
}

}  // namespace ostlink
