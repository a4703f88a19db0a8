// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/list_remove.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/audit.hpp"
#include "commands/after_removal.hpp"
#include "commands/doomed_lines.hpp"
#include "commands/expired_devices.hpp"
#include "commands/key_files.hpp"
#include "commands/last_used.hpp"
#include "commands/name_display.hpp"
#include "commands/selector.hpp"
#include "commands/ways_in.hpp"
#include "keys/fingerprint.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "store/key_list.hpp"
#include "sys/cancellable_answer.hpp"
#include "sys/last_words.hpp"
#include "sys/terminal.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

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

std::unexpected<AppError> lockout() {
  return message_error(
      "inside an SSH session, this would leave no key to log in with; add --force to remove it anyway");
}

// Judged under the lock, on what the removal would really do: the lines
// that go must be the ones shown, and inside an SSH session a key to log in
// with must stay, in this file or in another that sshd reads.
class RemovalCheck final : public RemovalGuard {
 public:
  RemovalCheck(uint64_t now, std::optional<std::string_view> client, const keys::SshdRules& rules,
               bool guard_lockout, WaysIn* ways, std::optional<keys::Digest> shown)
      : now_(now), client_(client), rules_(rules), guard_lockout_(guard_lockout), ways_(ways), shown_(shown) {}

  void keep(std::string_view line) override {
    if (usable_ || !guard_lockout_) return;  // the first way in settles it
    if (auto row = read_key_row(0, line, now_, client_, rules_)) usable_ = ways_->counts(*row);
  }
  void drop(std::string_view line) override { digest_.add(line); }
  void restart() override {
    digest_ = LineDigest();
    usable_ = false;
  }

  Result<void> verdict() override {
    const auto removing = digest_.finish();
    if (!removing || !shown_) return message_error("cannot compare the lines to remove with the lines shown");
    changed_ = *removing != *shown_;
    if (changed_) return message_error("the lines to remove changed meanwhile");
    if (guard_lockout_ && !usable_) {
      locked_out_ = true;
      return lockout();
    }
    return {};
  }
  bool changed() const { return changed_; }
  bool locked_out() const { return locked_out_; }
  bool may_wait() const override { return guard_lockout_; }

 private:
  uint64_t now_;
  std::optional<std::string_view> client_;
  const keys::SshdRules& rules_;
  bool guard_lockout_;
  WaysIn* ways_;
  std::optional<keys::Digest> shown_;
  LineDigest digest_;
  bool usable_ = false;
  bool changed_ = false;
  bool locked_out_ = false;
};

// Which files sshd reads hold a way in other than the chosen keys: the
// guard's answer before the question. A file that cannot be read holds none.
std::vector<fs::path> files_with_a_way_in(const KeyFiles& files, uint64_t now, std::optional<std::string_view> client,
                                          const ChosenKeys& chosen, WaysIn& ways) {
  std::vector<fs::path> found;
  for (const auto& path : files.read) {
    bool way = false;
    (void)for_each_file_row(
        path, now, client,
        [&](const KeyRow& row) {
          way = !takes(chosen, row) && ways.counts(row);
          return !way;
        },
        files.view.rules);
    if (way) found.push_back(path);
  }
  return found;
}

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
void log_removal(const std::vector<LoggedKey>& removed, const fs::path& path, bool force,
                 const sshd::ActingAccount& acting) {
  const auto trail = audit::AuditLog::system(acting.audit_name());
  for (const auto& key : removed) {
    std::optional<std::string_view> name;
    if (key.recorded_name) name = *key.recorded_name;
    trail.removed({key.algorithm, key.fingerprint, name, key.comment}, path, force);
  }
}

// Prints every fault but the last as an error line of its own; the last is
// the run's error, so the status is 1.
Result<void> fail_with(const std::vector<std::string>& faults, const sys::Console& console) {
  for (size_t i = 0; i + 1 < faults.size(); ++i) {
    (void)console.write_err(fmt::format("error: {}\n", protocol::visible_controls(faults[i])));
  }
  return message_error(faults.back());
}

Result<void> ask_to_remove(const sys::Console& console, bool yes, bool* go) {
  *go = true;
  if (yes) return {};
  auto answer = confirm(console);
  if (!answer) return std::unexpected(answer.error());
  if (const auto* signalled = std::get_if<sys::Signalled>(&*answer)) {
    // Nothing was locked or changed yet, so there is nothing to undo.
    *go = false;
    (void)console.write_out("\nNothing removed.\n");
    if (signalled->signal == SIGINT) return {};
    sys::exit_by_signal(signalled->signal);
  }
  if (!std::get<sys::Answered>(*answer).yes) {
    *go = false;
    return console.write_out("Nothing removed.\n");
  }
  return {};
}

// Every line of the chosen keys, or only those `chosen.only` picks, judged
// on each line as the rows shown were.
Result<size_t> remove_chosen(const fs::path& path, const ChosenKeys& chosen, uint64_t now,
                             const keys::SshdRules& rules, RemovalGuard* guard) {
  if (!chosen.only) return remove_key_lines(path, chosen.identities, guard);
  return remove_lines(
      path,
      [&](std::string_view line) {
        auto row = read_key_row(0, line, now, std::nullopt, rules);
        return row && takes(chosen, *row);
      },
      guard);
}

std::string file_list(const std::vector<fs::path>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += i + 1 == files.size() ? " or " : ", ";
    out += files[i].string();
  }
  return out;
}

}  // namespace

Result<void> run_remove(const RemoveArgs& args, const Environment& env, const sys::Console& console,
                        uint64_t now) {
  auto files = key_files(args.authorized_keys, args.sshd, env);
  if (!files) return std::unexpected(files.error());
  if (!args.unused_for && args.log.source) return message_error("--log-source is read only with --unused-for");
  for (const auto& warning : files->view.warnings) {
    (void)console.write_err(fmt::format("warning: {}\n", protocol::visible_controls(warning)));
  }
  // The files that can be read; the named one must be, and one of sshd's
  // that is not there holds nothing. One that cannot be read may hold the key.
  std::vector<fs::path> paths;
  std::vector<LeftOpen> left;
  std::optional<AppError> first_missing;
  for (const auto& path : files->files) {
    auto probe = for_each_file_row(path, now, std::nullopt, [](const KeyRow&) { return false; });
    if (probe) {
      paths.push_back(path);
    } else if (files->named) {
      return std::unexpected(probe.error());
    } else if (is_missing(probe.error())) {
      if (!first_missing) first_missing = probe.error();
    } else {
      (void)console.write_err(fmt::format("warning: {}\n", protocol::visible_controls(probe.error().text())));
      left.push_back({"", path.string() + " (it cannot be read)"});
    }
  }
  if (paths.empty() && left.empty() && first_missing) return std::unexpected(*first_missing);
  // The files are read a line at a time, once for each question asked of them.
  const PickedRowScan picked_rows = [&](const LinePick& pick,
                                        const std::function<bool(const KeyRow&)>& visit) -> Result<void> {
    bool more = true;
    for (const auto& path : paths) {
      auto read = for_each_file_row(
          path, now, std::nullopt, [&](const KeyRow& row) { return more = visit(row); }, files->view.rules, pick);
      if (!read) return read;
      if (!more) break;
    }
    return {};
  };
  const RowScan rows = [&](const std::function<bool(const KeyRow&)>& visit) { return picked_rows({}, visit); };
  std::optional<UnusedChoice> unused;
  if (args.unused_for) {
    auto choice = choose_unused(rows, args.log, files->acting.account, *args.unused_for, now);
    if (!choice) return std::unexpected(choice.error());
    if (choice->keys.chosen.fingerprints.empty()) {
      return console.write_out(fmt::format("{}No device key in {} has gone unused for {}; nothing removed.\n",
                                           choice->keys.notes, file_list(paths.empty() ? files->files : paths),
                                           duration_text(*args.unused_for)));
    }
    unused = std::move(*choice);
  }
  std::optional<ChosenKeys> expired;
  if (args.expired) {
    auto found = expired_devices(paths, now, files->view.rules);
    if (!found) return std::unexpected(found.error());
    if (auto w = console.write_out(found->kept); !w) return w;
    if (found->chosen.fingerprints.empty()) {
      return console.write_out(fmt::format("No enrolled device in {} has expired.\n",
                                           file_list(paths.empty() ? files->files : paths)));
    }
    expired = std::move(found->chosen);
  }
  auto chosen = unused    ? Result<ChosenKeys>(unused->keys.chosen)
                : expired ? Result<ChosenKeys>(*expired)
                          : chosen_keys(picked_rows, args.selector);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string shown_selector = protocol::utf8_lossy(args.selector);
  if (chosen->fingerprints.empty()) {
    std::string options =
        args.authorized_keys ? " --authorized-keys " + shell_word(args.authorized_keys->string()) : "";
    if (files->acting.by) options += " --user " + shell_word(files->acting.account);
    auto hints = near_misses(rows, args.selector, options);
    if (!hints) return std::unexpected(hints.error());
    if (!hints->empty()) {
      if (auto w = console.write_out(*hints); !w) return std::unexpected(w.error());
    }
    if (auto form = fingerprint_form(args.selector); !form) return std::unexpected(form.error());
    return message_error(fmt::format("no key in {} matches {}", file_list(paths.empty() ? files->files : paths),
                                     quoted_name(args.selector, 80)));
  }
  // Several keys under one name are removed together only when the person
  // sees them all and says yes, or asked for all of them up front.
  const bool several = !unused && !args.expired && chosen->fingerprints.size() > 1;
  if (several && !args.all && (args.yes || !sys::is_terminal(console.in))) {
    for (const auto& path : paths) {
      auto shown =
          show_doomed(path, now, *chosen, files->view.rules, console, fmt::format("In {}:\n", path.string()));
      if (!shown) return std::unexpected(shown.error());
    }
    return message_error(fmt::format("{} matches {} keys; add --all to remove them all", shown_selector,
                                     chosen->fingerprints.size()));
  }
  std::optional<sshd::KeyQuery> query;
  if (!args.sshd.no_ssh_check) {
    query.emplace(sshd::KeyQuery::Target{files->view.host, files->view.port, files->view.account,
                                         files->view.max_auth_tries});
  }
  WaysIn ways(query ? &*query : nullptr);
  const bool guard_lockout = env.ssh_connection && !args.force;
  // Said before asking, since the answer would not matter; and judged again
  // under each file's lock on what would really remain.
  std::vector<fs::path> ways_in;
  if (guard_lockout) {
    ways_in = files_with_a_way_in(*files, now, env.ssh_client, *chosen, ways);
    if (ways_in.empty()) return lockout();
  }
  struct Doomed {
    fs::path path;
    Shown shown;
  };
  std::vector<Doomed> doomed;
  if (several && !args.all) {
    if (auto w = console.write_out(fmt::format("{} matches {} keys; yes removes them all.\n",
                                               quoted_name(args.selector, 80), chosen->fingerprints.size()));
        !w) {
      return w;
    }
  }
  // Each key shown with its last use, and what the log could not tell said
  // first.
  RowNote note;
  if (unused) {
    note = [&](const KeyRow& row, size_t indent) { return unused->used.row_note(row, indent); };
    if (auto w = console.write_out(unused->keys.notes); !w) return w;
  }
  for (const auto& path : paths) {
    auto shown =
        show_doomed(path, now, *chosen, files->view.rules, console,
                    fmt::format("Removing from {}:\n", path.string()), note);
    if (!shown) return std::unexpected(shown.error());
    if (shown->lines > 0) doomed.push_back({path, std::move(*shown)});
  }
  bool go = true;
  if (auto a = ask_to_remove(console, args.yes, &go); !a || !go) return a;
  if (query) query->renew();
  // One locked rewrite for each file. The lines shown are the lines
  // removed: when a file changed between showing and locking, its new set is
  // shown and asked about again.
  constexpr int kAttempts = 5;
  for (auto& [path, shown] : doomed) {
    // A way in found elsewhere stays: this file's rewrite cannot take it.
    const bool elsewhere = std::ranges::any_of(ways_in, [&](const fs::path& p) { return p != path; });
    for (int attempt = 1;; ++attempt) {
      RemovalCheck check(now, env.ssh_client, files->view.rules, guard_lockout && !elsewhere, &ways, shown.digest);
      auto removed = remove_chosen(path, *chosen, now, files->view.rules, &check);
      if (!removed && check.changed() && attempt < kAttempts) {
        auto again = show_doomed(path, now, *chosen, files->view.rules, console,
                                 fmt::format("The lines to remove from {} changed meanwhile; {}:\n", path.string(),
                                             args.yes ? "removing these instead" : "they are now"));
        if (!again) return std::unexpected(again.error());
        shown = std::move(*again);
        if (auto a = ask_to_remove(console, args.yes, &go); !a || !go) return a;
        continue;
      }
      if (!removed && check.locked_out()) return std::unexpected(removed.error());
      if (!removed) {
        // Said once, as the way in it leaves open.
        const auto through = fmt::format("{} ({})", path.string(), removed.error().text());
        for (const auto& fingerprint : chosen->fingerprints) {
          const bool here =
              std::ranges::any_of(shown.keys, [&](const LoggedKey& k) { return k.fingerprint == fingerprint; });
          if (here || shown.keys.size() == kMostLoggedKeys) left.push_back({fingerprint, through});
        }
        break;
      }
      std::string said;
      if (*removed > 0) {
        log_removal(shown.keys, path, args.force, files->acting);
        said = fmt::format("Removed {} {} from {}.\n", *removed, *removed == 1 ? "line" : "lines", path.string());
      } else {
        // Shown, then gone before the lock: what was asked for is done.
        for (const auto& fingerprint : chosen->fingerprints) {
          if (std::ranges::none_of(shown.keys, [&](const LoggedKey& k) { return k.fingerprint == fingerprint; })) {
            continue;
          }
          said += fmt::format("{} was already removed from {} by another program\n", fingerprint, path.string());
        }
      }
      // The change stands whatever happens to the words that tell it.
      if (auto w = console.write_out(said); !w) {
        sys::warn(fmt::format("the change is made, but its result could not be written: {}", w.error().text()));
      }
      break;
    }
  }
  // sshd's own word: the files say what they hold, sshd what it admits.
  // A key whose lapsed line went may still be admitted by a newer line of
  // its own: that is the device paired again, not a removal that failed.
  std::vector<RemovedKey> removed_keys;
  for (size_t i = 0; i < chosen->fingerprints.size() && !chosen->only; ++i) {
    removed_keys.push_back({chosen->fingerprints[i], chosen->identities[i]});
  }
  const auto faults = after_removal(removed_keys, left, files->view, query ? &*query : nullptr, console);
  if (!faults.empty()) return fail_with(faults, console);
  return {};
}

}  // namespace ostlink
