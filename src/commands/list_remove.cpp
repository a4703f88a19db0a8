// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/list_remove.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/audit.hpp"
#include "commands/key_json.hpp"
#include "commands/key_table.hpp"
#include "commands/name_display.hpp"
#include "commands/name_twins.hpp"
#include "commands/selector.hpp"
#include "keys/fingerprint.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "store/key_list.hpp"
#include "sys/account.hpp"
#include "sys/cancellable_answer.hpp"
#include "sys/fd.hpp"
#include "sys/line_reader.hpp"
#include "sys/ssh.hpp"
#include "sys/terminal.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

Result<fs::path> store_path(const std::optional<fs::path>& given, const Environment& env) {
  if (given) return *given;
  return default_authorized_keys_path(env.home);
}

// A path as one word a shell takes back unchanged.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the file cannot be opened, with its path and what to do next: the
// person may well have given no path at all, and a dotfile manager's link in
// place of the file is common.
std::unexpected<AppError> open_refusal(const fs::path& path, const sys::IoError& error) {
  const std::string shown = path.string();
  std::error_code ec;
  const bool link = fs::is_symlink(fs::symlink_status(path, ec));
  if (error.code == ENOENT) {
    return message_error(fmt::format("{} does not exist: nothing is enrolled for this account", shown));
  }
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

// The file as rows, read a line at a time: memory stays a small multiple of
// the longest line, however many lines there are or match.
Result<void> for_each_file_row(const fs::path& path, uint64_t now, std::optional<std::string_view> client,
                               const std::function<bool(const KeyRow&)>& visit) {
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return open_refusal(path, fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(fmt::format("cannot read {}", path.string())));
  if (!S_ISREG(st->st_mode)) return not_regular(path);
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

// What a removal takes out, told without keeping it: the lines, in order,
// folded into one digest.
// A context that could not be made (out of memory) digests nothing, and a
// digest of nothing matches no set of lines shown: the removal is refused.
class LineDigest {
 public:
  LineDigest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view line) {
    const uint64_t size = line.size();
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), &size, sizeof size) == 1 &&
          EVP_DigestUpdate(ctx_.get(), line.data(), line.size()) == 1;
    ++count_;
  }
  std::optional<keys::Digest> finish() {
    keys::Digest d;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), nullptr) != 1) return std::nullopt;
    ok_ = false;
    return d;
  }
  size_t count() const { return count_; }

 private:
  sys::EvpMdCtx ctx_;
  bool ok_ = false;
  size_t count_ = 0;
};

// A removed key as the audit trail names it: each key once with each name it
// was recorded under (a key without a record by its first comment), however
// many of its lines go. At most so many are kept, so that a file of lines
// that each name the key another way costs no memory or time per line.
struct LoggedKey {
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> recorded_name;
  std::string comment;
  bool same_entry(const LoggedKey& other) const {
    return fingerprint == other.fingerprint && recorded_name == other.recorded_name;
  }
};
constexpr size_t kMostLoggedKeys = 64;

struct Shown {
  std::optional<keys::Digest> digest;
  bool leaves_usable = false;  // a key to log in with stays
  std::vector<LoggedKey> keys;
};

// Shows every line of the chosen keys, also copies under other options,
// comments or spellings: those go too, and the user should see them first.
Result<Shown> show_doomed(const fs::path& path, uint64_t now, const Environment& env, const ChosenKeys& chosen,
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
      LoggedKey key{row.algorithm, row.fingerprint,
                    row.record ? std::optional<std::string>(row.record->name) : std::nullopt,
                    row.record ? std::string() : row.comment};
      if (shown.keys.size() < kMostLoggedKeys &&
          std::ranges::none_of(shown.keys, [&](const LoggedKey& k) { return k.same_entry(key); })) {
        shown.keys.push_back(std::move(key));
      }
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
  RemovalCheck(uint64_t now, std::optional<std::string_view> client, bool guard_lockout,
               std::optional<keys::Digest> shown)
      : now_(now), client_(client), guard_lockout_(guard_lockout), shown_(shown) {}

  void keep(std::string_view line) override {
    if (usable_ || !guard_lockout_) return;  // the first usable key settles it
    if (auto row = read_key_row(0, line, now_, client_)) usable_ = row->usable();
  }
  void drop(std::string_view line) override { digest_.add(line); }

  Result<void> verdict() override {
    const auto removing = digest_.finish();
    if (!removing || !shown_) return message_error("cannot compare the lines to remove with the lines shown");
    changed_ = *removing != *shown_;
    if (changed_) return message_error("the lines to remove changed meanwhile");
    if (guard_lockout_ && !usable_) return lockout();
    return {};
  }
  bool changed() const { return changed_; }

 private:
  uint64_t now_;
  std::optional<std::string_view> client_;
  bool guard_lockout_;
  std::optional<keys::Digest> shown_;
  LineDigest digest_;
  bool usable_ = false;
  bool changed_ = false;
};

// Yes, no, or the signal that answered for the person.
Result<std::variant<sys::Answered, sys::Signalled>> confirm(const sys::Console& console) {
  if (!sys::is_terminal(console.in)) {
    return message_error("remove asks for confirmation on a terminal; add --yes to remove without asking");
  }
  // Only an answer typed after the list of what goes counts.
  if (auto d = sys::discard_typeahead(console.in); !d) return std::unexpected(d.error());
  if (auto w = console.write_out("Remove? [y/N] "); !w) return std::unexpected(w.error());
  auto answer = sys::read_answer_or_signal(console);
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

// One line in the system log per key line taken out, by the fingerprint sshd
// logs for it, so a login seen earlier can be matched to its removal.
void log_removal(const std::vector<LoggedKey>& removed, const fs::path& path, bool force) {
  const auto trail =
      audit::AuditLog::system(sys::effective_user_name().value_or(fmt::format("uid {}", ::geteuid())));
  for (const auto& key : removed) {
    std::optional<std::string_view> name;
    if (key.recorded_name) name = *key.recorded_name;
    trail.removed({key.algorithm, key.fingerprint, name, key.comment}, path, force);
  }
}

}  // namespace

Result<std::string> read_key_file(const fs::path& path) {
  const auto what = fmt::format("cannot read {}", path.string());
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return open_refusal(path, fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(what));
  if (!S_ISREG(st->st_mode)) return not_regular(path);
  auto text = sys::read_bounded(fd->get(), kMaxAuthorizedKeysBytes);
  if (!text) return std::unexpected(text.error().about(what));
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
  const auto twins = NameTwins::in(*text, now);
  // from= is judged for the client of the SSH session ostlink runs in, if any.
  for_each_key_row(
      *text, now,
      [&](const KeyRow& row) {
        if (args.json) {
          json.row(row, out, twins.of(row));
        } else {
          table.row(row, out, twins.of(row));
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
  // The file is read a line at a time, once for each question asked of it.
  const RowScan rows = [&](const std::function<bool(const KeyRow&)>& visit) {
    return for_each_file_row(*path, now, std::nullopt, visit);
  };
  auto chosen = chosen_keys(rows, args.selector);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string shown_selector = protocol::utf8_lossy(args.selector);
  if (chosen->fingerprints.empty()) {
    const std::string options = args.authorized_keys ? " --authorized-keys " + shell_word(path->string()) : "";
    auto hints = near_misses(rows, args.selector, options);
    if (!hints) return std::unexpected(hints.error());
    if (!hints->empty()) {
      if (auto w = console.write_out(*hints); !w) return std::unexpected(w.error());
    }
    if (auto form = fingerprint_form(args.selector); !form) return std::unexpected(form.error());
    return message_error(fmt::format("no key in {} matches {}", path->string(), quoted_name(args.selector, 80)));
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
      auto answer = confirm(console);
      if (!answer) return std::unexpected(answer.error());
      if (const auto* signalled = std::get_if<sys::Signalled>(&*answer)) {
        // Nothing was locked or changed yet, so there is nothing to undo.
        (void)console.write_out("\nNothing removed.\n");
        if (signalled->signal == SIGINT) return {};
        sys::exit_by_signal(signalled->signal);
      }
      if (!std::get<sys::Answered>(*answer).yes) return console.write_out("Nothing removed.\n");
    }
    RemovalCheck check(now, env.ssh_client, guard_lockout, shown->digest);
    auto removed = remove_key_lines(*path, chosen->identities, &check);
    if (!removed && check.changed() && attempt < kAttempts) {
      heading = fmt::format("The lines to remove from {} changed meanwhile; {}:\n", path->string(),
                            args.yes ? "removing these instead" : "they are now");
      continue;
    }
    if (!removed) return std::unexpected(removed.error());
    if (*removed > 0) log_removal(shown->keys, *path, args.force);
    return console.write_out(fmt::format("Removed {} {} from {}.\n", *removed, *removed == 1 ? "line" : "lines",
                                         path->string()));
  }
}

}  // namespace ostlink
