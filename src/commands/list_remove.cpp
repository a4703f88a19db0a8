#include "commands/list_remove.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/key_table.hpp"
#include "keys/fingerprint.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "store/key_list.hpp"
#include "sys/fd.hpp"
#include "sys/line_reader.hpp"
#include "sys/terminal.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

Result<fs::path> store_path(const std::optional<fs::path>& given, const Environment& env) {
  if (given) return *given;
  return default_authorized_keys_path(env.home);
}

// The file as rows, read a line at a time: memory stays a small multiple of
// the longest line, however many lines there are or match.
Result<void> for_each_file_row(const fs::path& path, uint64_t now, std::optional<std::string_view> client,
                               const std::function<bool(const KeyRow&)>& visit) {
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return message_error("authorized_keys is not a regular file");
  sys::LineReader lines(fd->get(), kMaxAuthorizedKeysBytes);
  for (size_t number = 1;; ++number) {
    auto line = lines.next();
    if (!line && line.error().code == EFBIG) {
      return message_error(fmt::format("{} is larger than {} MiB", path.string(), kMaxAuthorizedKeysBytes >> 20));
    }
    if (!line) return std::unexpected(line.error().about(fmt::format("cannot read {}", path.string())));
    if (!*line) return {};
    std::string_view text = **line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto row = read_key_row(number, text, now, client);
    if (row && !visit(*row)) return {};
  }
}

struct Chosen {
  std::vector<std::string> fingerprints;  // each once, in file order
  std::vector<std::string> identities;    // the same keys
  size_t lines = 0;                       // the last line number seen
};

// The keys the selector names. It is a fingerprint, or a device name exactly
// as ostlink recorded it. A comment never selects, so a word that happens to
// be in a hand-added key's comment cannot remove that key.
Result<Chosen> chosen_keys(const fs::path& path, uint64_t now, const std::string& selector) {
  const bool by_fingerprint = selector.starts_with("SHA256:");
  if (by_fingerprint) {
    if (auto digest = keys::parse_fingerprint(selector); !digest) return std::unexpected(digest.error());
  }
  Chosen chosen;
  auto read = for_each_file_row(path, now, std::nullopt, [&](const KeyRow& row) {
    chosen.lines = row.line;
    const bool hit = row.holds_key() &&
                     (by_fingerprint ? row.fingerprint == selector : row.record && row.record->name == selector);
    if (hit && std::ranges::find(chosen.fingerprints, row.fingerprint) == chosen.fingerprints.end()) {
      chosen.fingerprints.push_back(row.fingerprint);
      chosen.identities.push_back(row.identity);
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return chosen;
}

// What a removal takes out, told without keeping it: the lines, in order,
// folded into one digest.
class LineDigest {
 public:
  LineDigest() { SHA256_Init(&ctx_); }
  void add(std::string_view line) {
    const uint64_t size = line.size();
    SHA256_Update(&ctx_, &size, sizeof size);
    SHA256_Update(&ctx_, line.data(), line.size());
    ++count_;
  }
  keys::Digest finish() {
    keys::Digest d;
    SHA256_Final(d.data(), &ctx_);
    return d;
  }
  size_t count() const { return count_; }

 private:
  SHA256_CTX ctx_;
  size_t count_ = 0;
};

struct Shown {
  keys::Digest digest;
  bool leaves_usable = false;  // a key to log in with stays
};

// Shows every line of the chosen keys, also copies under other options,
// comments or spellings: those go too, and the user should see them first.
Result<Shown> show_doomed(const fs::path& path, uint64_t now, const Environment& env, const Chosen& chosen,
                          const sys::Console& console, std::string_view heading) {
  const KeyTable table(chosen.lines);
  std::string out(heading);
  table.header(out);
  LineDigest digest;
  Shown shown;
  Result<void> written;
  auto read = for_each_file_row(path, now, env.ssh_client, [&](const KeyRow& row) {
    if (row.holds_key() && std::ranges::find(chosen.identities, row.identity) != chosen.identities.end()) {
      table.row(row, out);
      digest.add(row.text);
    } else if (row.usable()) {
      shown.leaves_usable = true;
    }
    if (out.size() > 64 * 1024) {
      written = console.write_out(out);
      out.clear();
    }
    return written.has_value();
  });
  if (!read) return std::unexpected(read.error());
  if (written) written = console.write_out(out);
  if (!written) return std::unexpected(written.error());
  shown.digest = digest.finish();
  return shown;
}

std::unexpected<AppError> lockout() {
  return message_error(
      "inside an SSH session, this would leave no key to log in with; add --force to remove it anyway");
}

// Judged under the lock, on what the removal would really do: the lines
// that go must be the ones shown, and inside an SSH session a key to log in
// with must stay.
class RemovalCheck final : public RemovalGuard {
 public:
  RemovalCheck(uint64_t now, std::optional<std::string_view> client, bool guard_lockout, keys::Digest shown)
      : now_(now), client_(client), guard_lockout_(guard_lockout), shown_(shown) {}

  void keep(std::string_view line) override {
    if (usable_ || !guard_lockout_) return;  // the first usable key settles it
    if (auto row = read_key_row(0, line, now_, client_)) usable_ = row->usable();
  }
  void drop(std::string_view line) override { digest_.add(line); }

  Result<void> verdict() override {
    changed_ = digest_.finish() != shown_;
    if (changed_) return message_error("the lines to remove changed meanwhile");
    if (guard_lockout_ && !usable_) return lockout();
    return {};
  }
  bool changed() const { return changed_; }

 private:
  uint64_t now_;
  std::optional<std::string_view> client_;
  bool guard_lockout_;
  keys::Digest shown_;
  LineDigest digest_;
  bool usable_ = false;
  bool changed_ = false;
};

Result<bool> confirm(const sys::Console& console) {
  if (!sys::is_terminal(console.in)) {
    return message_error("remove asks for confirmation on a terminal; add --yes to remove without asking");
  }
  // Only an answer typed after the list of what goes counts.
  if (auto d = sys::discard_typeahead(console.in); !d) return std::unexpected(d.error());
  if (auto w = console.write_out("Remove? [y/N] "); !w) return std::unexpected(w.error());
  auto line = console.read_line();
  if (!line) return std::unexpected(line.error());
  return sys::parse_answer(*line);
}

}  // namespace

Result<std::string> read_key_file(const fs::path& path) {
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return message_error("authorized_keys is not a regular file");
  auto text = sys::read_bounded(fd->get(), kMaxAuthorizedKeysBytes);
  if (!text) return std::unexpected(text.error().about(fmt::format("cannot read {}", path.string())));
  if (!*text) {
    return message_error(fmt::format("{} is larger than {} MiB", path.string(), kMaxAuthorizedKeysBytes >> 20));
  }
  return std::move(**text);
}

Result<void> run_list(const ListArgs& args, const Environment& env, const sys::Console& console,
                      uint64_t now) {
  auto path = store_path(args.authorized_keys, env);
  if (!path) return std::unexpected(path.error());
  auto text = read_key_file(*path);
  if (!text) return std::unexpected(text.error());
  // Printed a buffer at a time as the rows are read: a long file is held
  // once, not again as rows and again as the whole output.
  constexpr size_t kFlushBytes = 64 * 1024;
  std::string out;
  Result<void> written;
  auto flush = [&] {
    if (written && !out.empty()) written = console.write_out(out);
    out.clear();
    return written.has_value();
  };
  KeyJson json;
  const size_t lines = static_cast<size_t>(std::ranges::count(*text, '\n')) + (text->ends_with('\n') ? 0 : 1);
  const KeyTable table(lines);
  if (!args.json) table.header(out);
  for_each_key_row(
      *text, now,
      [&](const KeyRow& row) {
        if (args.json) {
          json.row(row, out);
        } else {
          table.row(row, out);
        }
        return out.size() < kFlushBytes || flush();
      },
      env.ssh_client);
  if (args.json) json.finish(out);
  flush();
  return written;
}

Result<void> run_remove(const RemoveArgs& args, const Environment& env, const sys::Console& console,
                        uint64_t now) {
  auto path = store_path(args.authorized_keys, env);
  if (!path) return std::unexpected(path.error());
  auto chosen = chosen_keys(*path, now, args.selector);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string shown_selector = protocol::utf8_lossy(args.selector);
  if (chosen->fingerprints.empty()) {
    return message_error(fmt::format("no key in {} matches {}", path->string(), shown_selector));
  }
  if (chosen->fingerprints.size() > 1 && !args.all) {
    if (auto shown = show_doomed(*path, now, env, *chosen, console, ""); !shown) {
      return std::unexpected(shown.error());
    }
    return message_error(fmt::format("{} matches {} keys; add --all to remove them all", shown_selector,
                                     chosen->fingerprints.size()));
  }
  const bool guard_lockout = env.ssh_connection && !args.force;
  std::string heading = fmt::format("Removing from {}:\n", path->string());
  // The lines shown are the lines removed: when the file changed between
  // showing and locking, the new set is shown and asked about again.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto shown = show_doomed(*path, now, env, *chosen, console, heading);
    if (!shown) return std::unexpected(shown.error());
    // Said before asking, since the answer would not matter; and judged again
    // under the store's lock on what would really remain.
    if (guard_lockout && !shown->leaves_usable) return lockout();
    if (!args.yes) {
      auto yes = confirm(console);
      if (!yes) return std::unexpected(yes.error());
      if (!*yes) return console.write_out("Nothing removed.\n");
    }
    RemovalCheck check(now, env.ssh_client, guard_lockout, shown->digest);
    auto removed = remove_key_lines(*path, chosen->identities, &check);
    if (!removed && check.changed() && attempt < kAttempts) {
      heading = fmt::format("The lines to remove from {} changed meanwhile; {}:\n", path->string(),
                            args.yes ? "removing these instead" : "they are now");
      continue;
    }
    if (!removed) return std::unexpected(removed.error());
    return console.write_out(fmt::format("Removed {} {} from {}.\n", *removed, *removed == 1 ? "line" : "lines",
                                         path->string()));
  }
}

}  // namespace ostlink
