// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// macOS keeps its logs in the unified log, which has no journal: every open
// reports the journal as not available.
#include "sys/journal.hpp"

namespace ostlink::sys {

struct Journal::State {};

namespace {
std::unexpected<JournalProblem> not_available() {
  return std::unexpected(JournalProblem{JournalProblem::Kind::NotAvailable,
                                        IoError::custom("this system keeps no systemd journal")});
}
}  // namespace

Journal::Journal(std::unique_ptr<State> state) : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

std::expected<std::vector<std::string>, JournalProblem> Journal::system_files() { return not_available(); }
std::expected<Journal, JournalProblem> Journal::open_path(const std::string&) { return not_available(); }
std::expected<void, IoError> Journal::add_match(std::string_view, std::string_view) { return {}; }
std::expected<void, IoError> Journal::add_disjunction() { return {}; }
std::expected<std::optional<JournalEntry>, IoError> Journal::previous() { return std::nullopt; }
void Journal::read_writer(JournalEntry&) {}
std::string_view Journal::field(size_t, std::string_view) { return {}; }
std::optional<uint64_t> Journal::first_usec() const { return std::nullopt; }
std::optional<uint64_t> Journal::last_usec() const { return std::nullopt; }

std::optional<std::string> local_machine_id() { return std::nullopt; }

}  // namespace ostlink::sys
