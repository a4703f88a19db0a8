#include "commands/list_remove.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include <csignal>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/audit.hpp"
#include "commands/key_json.hpp"
#include "commands/key_table.hpp"
#include "commands/name_twins.hpp"
#include "commands/selector.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "store/key_list.hpp"
#include "sys/account.hpp"
#include "sys/cancellable_answer.hpp"
#include "sys/fd.hpp"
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

struct Doomed {
  std::vector<KeyRow> rows;
  bool leaves_usable = false;  // a key to log in with stays
};

// Every line of the chosen keys, also copies under other options or comments:
// those go too, and the user should see them first. The file is read a second
// time rather than every row kept from the first: a file of 100,000 keys
// would hold them all.
Doomed doomed_rows(std::string_view text, uint64_t now, const std::vector<std::string>& fingerprints) {
  Doomed doomed;
  for_each_key_row(text, now, [&](const KeyRow& row) {
    if (row.holds_key() && std::ranges::find(fingerprints, row.fingerprint) != fingerprints.end()) {
      doomed.rows.push_back(row);
    } else if (row.usable()) {
      doomed.leaves_usable = true;
    }
    return true;
  });
  return doomed;
}

Result<std::vector<std::string>> identities_of(const std::vector<KeyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    auto identity = entry_key_identity(row.text);
    if (!identity) return std::unexpected(identity.error());
    if (std::ranges::find(out, *identity) == out.end()) out.push_back(std::move(*identity));
  }
  return out;
}

std::unexpected<AppError> lockout() {
  return message_error(
      "inside an SSH session, this would leave no key to log in with; add --force to remove it anyway");
}

// Refuses a removal that would leave no key to log in with.
class KeepsAWayIn final : public RemovalGuard {
 public:
  explicit KeepsAWayIn(uint64_t now) : now_(now) {}

  void keep(std::string_view line) override {
    if (usable_) return;  // the first usable key settles it
    for_each_key_row(line, now_, [&](const KeyRow& row) {
      usable_ = row.usable();
      return false;
    });
  }

  Result<void> verdict() override {
    if (usable_) return {};
    return lockout();
  }

 private:
  uint64_t now_;
  bool usable_ = false;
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
void log_removal(const Doomed& doomed, const fs::path& path, bool force) {
  const auto trail =
      audit::AuditLog::system(sys::effective_user_name().value_or(fmt::format("uid {}", ::geteuid())));
  for (const auto& row : doomed.rows) {
    std::optional<std::string_view> name;
    if (row.record) name = row.record->name;
    trail.removed({row.algorithm, row.fingerprint, name, row.comment}, path, force);
  }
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

}  // namespace

Result<std::string> read_key_file(const fs::path& path) {
  const auto what = fmt::format("cannot read {}", path.string());
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return open_refusal(path, fd.error());
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(what));
  if (!S_ISREG(st->st_mode)) {
    return message_error(
        fmt::format("{} is not a regular file: point --authorized-keys at the authorized_keys file itself",
                    path.string()));
  }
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
  for_each_key_row(*text, now, [&](const KeyRow& row) {
    if (args.json) {
      json.row(row, out, twins.of(row));
    } else {
      table.row(row, out, twins.of(row));
    }
    return out.size() < kFlushBytes || flush();
  });
  if (args.json) json.finish(out);
  flush();
  return written;
}

Result<void> run_remove(const RemoveArgs& args, const Environment& env, const sys::Console& console,
                        uint64_t now) {
  auto path = store_path(args.authorized_keys, env);
  if (!path) return std::unexpected(path.error());
  auto text = read_key_file(*path);
  if (!text) return std::unexpected(text.error());
  auto fingerprints = chosen_keys(*text, now, args.selector);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  const std::string shown_selector = protocol::utf8_lossy(args.selector);
  if (fingerprints->empty()) {
    const std::string options = args.authorized_keys ? " --authorized-keys " + shell_word(path->string()) : "";
    if (auto hints = near_misses(*text, now, args.selector, options); !hints.empty()) {
      if (auto w = console.write_out(hints); !w) return std::unexpected(w.error());
    }
    if (auto form = fingerprint_form(args.selector); !form) return std::unexpected(form.error());
    return message_error(fmt::format("no key in {} matches {}", path->string(), shown_selector));
  }

  const auto doomed = doomed_rows(*text, now, *fingerprints);
  if (fingerprints->size() > 1 && !args.all) {
    if (auto w = console.write_out(key_table(doomed.rows)); !w) return std::unexpected(w.error());
    return message_error(fmt::format("{} matches {} keys; add --all to remove them all", shown_selector,
                                     fingerprints->size()));
  }
  if (auto w = console.write_out(fmt::format("Removing from {}:\n{}", path->string(), key_table(doomed.rows)));
      !w) {
    return std::unexpected(w.error());
  }
  auto identities = identities_of(doomed.rows);
  if (!identities) return std::unexpected(identities.error());

  std::optional<KeepsAWayIn> guard;
  if (env.ssh_connection && !args.force) {
    // Said before asking, since the answer would not matter; and judged again
    // under the store's lock on what would really remain, so a change made
    // meanwhile cannot slip past.
    if (!doomed.leaves_usable) return lockout();
    guard.emplace(now);
  }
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
  auto removed = remove_key_lines(*path, *identities, guard ? &*guard : nullptr);
  if (!removed) return std::unexpected(removed.error());
  if (*removed > 0) log_removal(doomed, *path, args.force);
  return console.write_out(fmt::format("Removed {} {} from {}.\n", *removed, *removed == 1 ? "line" : "lines",
                                       path->string()));
}

}  // namespace ostlink
