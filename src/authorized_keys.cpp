#include "authorized_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/public_key.hpp"
#include "protocol/utf8.hpp"
#include "sys/atomic_file.hpp"
#include "sys/directory.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/ssh.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

bool is_key_separator(char c) { return c == ' ' || c == '\t'; }

struct BareKey {
  std::string type;
  sys::SshKey key;
};

// Reads "type base64[ comment]" with the same key reader as the bare-key rule;
// the error says why the text is not a public key.
std::expected<BareKey, protocol::KeyRefusal> read_bare_key(std::string_view text) {
  const auto type_end = std::ranges::find_if(text, is_key_separator) - text.begin();
  const std::string_view type = text.substr(0, type_end);
  std::string_view rest = text.substr(type_end);
  while (!rest.empty() && is_key_separator(rest.front())) rest.remove_prefix(1);
  const std::string_view b64 = rest.substr(0, std::ranges::find_if(rest, is_key_separator) - rest.begin());
  auto key = protocol::import_public_key(type, b64);
  if (!key) return std::unexpected(key.error());
  return BareKey{std::string(type), std::move(*key)};
}

// Where the options field ends: the first white space outside double quotes.
// Inside quotes \" does not close the quoted part.
std::optional<size_t> options_end(std::string_view text) {
  bool quoted = false;
  bool escaped = false;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t at = text.size() - rest.size();
    const auto cp = protocol::next_code_point(rest);
    if (!cp) continue;
    if (quoted) {
      // Only a double quote can be escaped, exactly as sshd reads the line: a
      // backslash before anything else is an ordinary character.
      if (*cp == U'"' && !escaped) quoted = false;
      escaped = *cp == U'\\';
    } else if (*cp == U'"') {
      quoted = true;
    } else if (protocol::is_unicode_whitespace(*cp)) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> entry_key_identity(std::string_view entry) {
  const std::string_view text = protocol::trim_unicode(entry);
  // sshd skips these lines, so a commented-out key is no key: it must neither
  // block adding the key again nor be removed with it.
  if (text.starts_with('#')) return message_error("invalid authorized_keys entry: the line is a comment");
  auto key = read_bare_key(text);
  if (!key) {
    const auto bare_error = key.error();
    const auto end = options_end(text);
    if (end) key = read_bare_key(protocol::trim_unicode(text.substr(*end)));
    if (!key) {
      // A line that starts with a key type was meant as a bare key: say what
      // is wrong with that key rather than with a pretended options field.
      const auto why = !end || bare_error != protocol::KeyRefusal::UnknownAlgorithm ? bare_error : key.error();
      return message_error(fmt::format("invalid authorized_keys entry: {}", protocol::key_refusal_text(why)));
    }
  }
  // Exporting writes the blob alone, so the comment never takes part.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key->key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return message_error("could not encode SSH public key: the key library could not export the key");
  }
  std::string identity = key->type + " " + b64;
  ssh_string_free_char(b64);
  return identity;
}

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

Result<std::string> read_text(int fd) {
  auto bytes = sys::read_all(fd);
  if (!bytes) return std::unexpected(bytes.error());
  if (!protocol::is_valid_utf8(*bytes)) {
    return std::unexpected(sys::IoError::custom("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

// Lines whose identity cannot be computed (comments, blanks, keys we do not
// understand) simply never match.
bool holds_identity(std::string_view line, std::string_view identity) {
  auto got = entry_key_identity(line);
  return got && *got == identity;
}

Result<bool> add_locked(const fs::path& path, std::string_view entry) {
  auto file = open_checked(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto wanted = entry_key_identity(entry);
  if (!wanted) return std::unexpected(wanted.error());
  auto text = read_text(file->fd.get());
  if (!text) return std::unexpected(text.error());

  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (holds_identity(rest.substr(0, end), *wanted)) return true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }

  std::string data;
  if (!text->empty() && text->back() != '\n') data += '\n';
  data += entry;
  data += '\n';
  if (auto r = sys::append_whole(file->fd.get(), data); !r) return std::unexpected(r.error());
  return false;
}

Result<void> remove_locked(const fs::path& path, std::string_view identity) {
  auto file = open_checked(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  auto text = read_text(file->fd.get());
  if (!text) return std::unexpected(text.error());

  // Every line we keep keeps its own ending, carriage returns included.
  std::string kept;
  bool dropped = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    while (body.ends_with('\r')) body.remove_suffix(1);
    if (holds_identity(body, identity)) {
      dropped = true;
    } else {
      kept += line;
    }
  }
  if (!dropped) return {};
  if (auto r = sys::replace_file(path, kept, file->st.st_mode & 07777); !r) return std::unexpected(r.error());
  return {};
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

Result<void> InstalledEntry::remove() {
  if (!installed_) return {};
  auto identity = entry_key_identity(entry_);
  if (!identity) return std::unexpected(identity.error());
  if (!parent_dir(path_)) return message_error("authorized_keys has no parent");
  auto lock = lock_store(path_);
  if (!lock) return std::unexpected(lock.error());
  auto removed = unlock_after(std::move(*lock), remove_locked(path_, *identity));
  if (!removed) return removed;
  installed_ = false;
  return {};
}

}  // namespace ostlink
