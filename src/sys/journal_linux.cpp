// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/journal.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <fmt/format.h>

#include "sys/fd.hpp"

namespace ostlink::sys {

struct Journal::State {
  sd_journal* journal = nullptr;
  bool started = false;
  // A field's bytes hold only until the next call on the journal (a
  // compressed one is unpacked into a buffer each call reuses): the fields
  // handed out are copies, into buffers kept from entry to entry.
  std::array<std::string, 6> fields;
  ~State() {
    if (journal != nullptr) sd_journal_close(journal);
  }
};

namespace {

namespace fs = std::filesystem;

// journald keeps the system's files under the machine's id, in /run while
// the journal is volatile and in /var once it is persistent.
constexpr std::array kJournalRoots = {"/run/log/journal", "/var/log/journal"};

std::unexpected<JournalProblem> problem(JournalProblem::Kind kind, IoError error) {
  return std::unexpected(JournalProblem{kind, std::move(error)});
}

std::expected<void, IoError> checked(int r, std::string_view what) {
  if (r < 0) return std::unexpected(IoError::from_errno(-r).about(std::string(what)));
  return {};
}

}  // namespace

Journal::Journal(std::unique_ptr<State> state) : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

// sd_journal_open would pass over a file it may not read without a word,
// which would make an unreadable journal look like one without sshd's
// entries; so each file is tried here, and one that opens is read.
std::expected<std::vector<std::string>, JournalProblem> Journal::system_files() {
  const auto machine = local_machine_id();
  if (!machine) return problem(JournalProblem::Kind::NotAvailable, IoError::custom("this machine has no id"));
  bool seen = false;
  std::vector<std::string> readable;
  for (const char* root : kJournalRoots) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / *machine, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("system") || !(name.ends_with(".journal") || name.ends_with(".journal~"))) continue;
      seen = true;
      if (open(entry.path().string(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
        readable.push_back(entry.path().string());
      }
    }
  }
  if (!readable.empty()) return readable;
  if (seen) {
    return problem(JournalProblem::Kind::NotReadable,
                   IoError::from_errno(EACCES).about("cannot read the system journal"));
  }
  return problem(JournalProblem::Kind::NotAvailable, IoError::custom("no system journal was found"));
}

std::expected<Journal, JournalProblem> Journal::open_path(const std::string& path) {
  const auto what = fmt::format("cannot read the journal {}", path);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return problem(JournalProblem::Kind::Failed, IoError::from_errno(ec.value()).about(what));
  auto state = std::make_unique<State>();
  int r = 0;
  if (fs::is_directory(status)) {
    r = sd_journal_open_directory(&state->journal, path.c_str(), 0);
  } else {
    // Opened here first: sd_journal_open_files would pass over a file it
    // may not read and show an empty journal.
    auto fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
      const auto kind = fd.error().code == EACCES ? JournalProblem::Kind::NotReadable : JournalProblem::Kind::Failed;
      return problem(kind, fd.error().about(what));
    }
    const char* paths[] = {path.c_str(), nullptr};
    r = sd_journal_open_files(&state->journal, paths, 0);
  }
  if (r < 0) return problem(JournalProblem::Kind::Failed, IoError::from_errno(-r).about(what));
  return Journal(std::move(state));
}

std::expected<void, IoError> Journal::add_match(std::string_view field, std::string_view value) {
  const std::string match = fmt::format("{}={}", field, value);
  return checked(sd_journal_add_match(state_->journal, match.data(), match.size()), "cannot filter the journal");
}

std::expected<void, IoError> Journal::add_disjunction() {
  return checked(sd_journal_add_disjunction(state_->journal), "cannot filter the journal");
}

std::expected<std::optional<JournalEntry>, IoError> Journal::previous() {
  sd_journal* j = state_->journal;
  if (!state_->started) {
    state_->started = true;
    if (auto r = checked(sd_journal_seek_tail(j), "cannot read the journal"); !r) return std::unexpected(r.error());
  }
  const int moved = sd_journal_previous(j);
  if (moved < 0) return std::unexpected(IoError::from_errno(-moved).about("cannot read the journal"));
  if (moved == 0) return std::nullopt;
  JournalEntry entry;
  if (sd_journal_get_realtime_usec(j, &entry.realtime_usec) < 0) entry.realtime_usec = 0;
  entry.message = field(0, "MESSAGE");
  return entry;
}

void Journal::read_writer(JournalEntry& entry) {
  entry.identifier = field(1, "SYSLOG_IDENTIFIER");
  entry.comm = field(2, "_COMM");
  entry.uid = field(3, "_UID");
  entry.pid = field(4, "_PID");
  entry.machine_id = field(5, "_MACHINE_ID");
}

std::string_view Journal::field(size_t slot, std::string_view name) {
  std::string& out = state_->fields[slot];
  out.clear();
  const void* data = nullptr;
  size_t length = 0;
  const std::string key(name);
  if (sd_journal_get_data(state_->journal, key.c_str(), &data, &length) < 0) return out;
  const std::string_view text(static_cast<const char*>(data), length);
  if (text.size() > name.size()) out.assign(text.substr(name.size() + 1));
  return out;
}

std::optional<uint64_t> Journal::first_usec() const {
  uint64_t from = 0;
  uint64_t to = 0;
  if (sd_journal_get_cutoff_realtime_usec(state_->journal, &from, &to) <= 0) return std::nullopt;
  return from;
}

std::optional<uint64_t> Journal::last_usec() const {
  uint64_t from = 0;
  uint64_t to = 0;
  if (sd_journal_get_cutoff_realtime_usec(state_->journal, &from, &to) <= 0) return std::nullopt;
  return to;
}

std::optional<std::string> local_machine_id() {
  sd_id128_t id;
  if (sd_id128_get_machine(&id) < 0) return std::nullopt;
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

}  // namespace ostlink::sys
