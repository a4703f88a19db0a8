// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// `ostlink list`: every file sshd reads for the account, each under its own
// name, with where the view of sshd came from.
#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/key_files.hpp"
#include "commands/key_json.hpp"
#include "commands/key_table.hpp"
#include "commands/last_used.hpp"
#include "commands/list_remove.hpp"
#include "commands/name_twins.hpp"
#include "protocol/terminal_text.hpp"
#include "store/strict_modes.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

// Why sshd would not read the file at all, when StrictModes makes it
// ignore it: shown beside the file's name, its rows still shown.
// A file named on the command line outside the home is said to be ignored
// only when the view is sshd's own: a private sshd may run with StrictModes
// off, and built-in defaults are no fact about it.
std::string ignored_because(const KeyFiles& files, const fs::path& path) {
  if (!files.view.strict_modes) return {};
  const StrictModesCheck check{path, files.acting.home, files.acting.uid, files.acting.account};
  auto problem = strict_modes_problem(check);
  if (!problem || !*problem) return {};
  const bool sshds_own = std::ranges::find(files.view.files, path) != files.view.files.end();
  if (!sshds_own && !(*problem)->under_home) return {};
  return (*problem)->text;
}

}  // namespace

Result<void> run_list(const ListArgs& args, const Environment& env, const sys::Console& console, uint64_t now) {
  auto files = key_files(args.authorized_keys, args.sshd, env);
  if (!files) return std::unexpected(files.error());
  for (const auto& warning : files->view.warnings) {
    (void)console.write_err(fmt::format("warning: {}\n", protocol::visible_controls(warning)));
  }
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
  // The log is read once, for the keys of every file.
  // Streamed, and only as many as are asked about one by one: a file of a
  // great many keys is never held, nor its fingerprints.
  std::vector<std::string> fingerprints;
  if (!args.log.no_log) {
    for (const auto& path : files->files) {
      (void)for_each_file_row(path, now, std::nullopt, [&](const KeyRow& row) {
        if (row.holds_key()) fingerprints.push_back(row.fingerprint);
        return fingerprints.size() <= kMostKeysAskedAbout;
      });
      if (fingerprints.size() > kMostKeysAskedAbout) break;
    }
  }
  // Cut short, the list is left longer than what is asked about one by one.
  if (fingerprints.size() <= kMostKeysAskedAbout) {
    std::ranges::sort(fingerprints);
    fingerprints.erase(std::ranges::unique(fingerprints).begin(), fingerprints.end());
  }
  auto used = LastUsed::read(args.log, files->acting.account, fingerprints, now);
  if (!used) return std::unexpected(used.error());
  KeyJson json([&](const KeyRow& row, nlohmann::json& object) {
    if (*used) {
      (*used)->add_json(row, object);
    } else {
      LastUsed::add_no_json(row, object);
    }
  });
  bool any = false;
  std::optional<AppError> first_missing;
  std::vector<AppError> unreadable;
  for (const auto& path : files->files) {
    auto file = open_key_file(path);
    if (!file) {
      // A file of sshd's list that is not there holds nothing to show; the
      // one named on the command line, or one that cannot be read, is said.
      if (files->named) return std::unexpected(file.error());
      if (is_missing(file.error())) {
        if (!first_missing) first_missing = file.error();
      } else {
        unreadable.push_back(file.error());
      }
      continue;
    }
    if (!any && !args.json) {
      const auto& view = files->view;
      out += fmt::format("sshd's view of {}: {}\n", protocol::visible_controls(files->acting.account),
                         protocol::visible_controls(view.source));
      // Ways in that are no line of any file: a person revoking a key must
      // know they are there.
      if (view.authorized_keys_command) {
        out += fmt::format("sshd also admits the keys AuthorizedKeysCommand {} prints\n",
                           protocol::visible_controls(*view.authorized_keys_command));
      }
      if (view.trusted_user_ca_keys) {
        out += fmt::format("sshd also admits certificates signed by a CA of TrustedUserCAKeys {}\n",
                           protocol::visible_controls(*view.trusted_user_ca_keys));
      }
    }
    any = true;
    const auto ignored = ignored_because(*files, path);
    // Read a line at a time, never held whole: once to count the lines and
    // look for names recorded twice, once more only if there are such names,
    // and once to print the rows, so memory stays a small multiple of the
    // longest line.
    const int fd = file->get();
    size_t lines = 0;
    const NameTwins::LineScan each_line = [&](const std::function<void(std::string_view)>& visit) {
      return for_each_line(fd, path, [&](std::string_view line) {
        ++lines;
        visit(line);
        return true;
      });
    };
    const NameTwins::RowScan each_row = [&](const std::function<bool(const KeyRow&)>& visit) {
      return for_each_row_of(fd, path, now, std::nullopt, visit, files->view.rules);
    };
    auto twins = NameTwins::in(each_line, each_row);
    if (!twins) return std::unexpected(twins.error());
    const KeyTable table(std::max<size_t>(lines, 1), now);
    if (args.json) {
      json.in_file(path.string(), files->view.source);
    } else {
      const std::string note =
          ignored.empty() ? "" : " ignored by sshd: StrictModes: " + protocol::visible_controls(ignored);
      out += fmt::format("\n{}:{}\n", protocol::visible_controls(path.string()), note);
      table.header(out);
    }
    // from= is judged for the client of the SSH session ostlink runs in, if any.
    auto read = for_each_row_of(
        fd, path, now, env.ssh_client,
        [&](const KeyRow& row) {
          if (args.json) {
            json.row(row, out, twins->of(row));
          } else {
            table.row(row, out, twins->of(row));
            if (*used) out += (*used)->row_note(row, table.indent());
          }
          return out.size() < kFlushBytes || flush();
        },
        files->view.rules);
    if (!written) return written;
    if (!read) return std::unexpected(read.error());
  }
  if (!any && unreadable.empty() && first_missing) return std::unexpected(*first_missing);
  if (args.json) json.finish(out);
  if (!args.json && any && *used) out += (*used)->table_note();
  flush();
  if (!written) return written;
  if (unreadable.empty()) return {};
  for (size_t i = 0; i + 1 < unreadable.size(); ++i) {
    (void)console.write_err(fmt::format("error: {}\n", protocol::visible_controls(unreadable[i].text())));
  }
  return std::unexpected(unreadable.back());
}

}  // namespace ostlink
