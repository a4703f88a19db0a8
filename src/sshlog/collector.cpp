// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/collector.hpp"

#include <algorithm>

#include "sshlog/sshd_message.hpp"

namespace ostlink::sshlog {
namespace {

// sshd checks the key and logs the login within one connection's grace time
// (two minutes by default); a line found further back is another connection.
constexpr int64_t kLineWindow = 300;
// forward() keeps at most this many "Accepted key" entries; the 65th pushes out the oldest, and a
// login whose entry is gone is kept without its file and line.
constexpr size_t kRecentKeys = 64;

}  // namespace

Collector::Collector(std::string account, const std::vector<std::string>& fingerprints, bool every_key)
    : account_(std::move(account)), every_(every_key) {
  for (const auto& fp : fingerprints) wanted_.try_emplace(fp);
  // Counted from the map, not from `fingerprints`: a fingerprint given twice makes one entry, and
  // counting it twice would keep done() from ever being true.
  missing_ = every_ ? 0 : wanted_.size();
}

Collector Collector::fresh() const {
  std::vector<std::string> fingerprints;
  // With every_, wanted_ holds keys met so far rather than keys asked for, so none are passed on.
  if (!every_) {
    for (const auto& [fp, w] : wanted_) fingerprints.push_back(fp);
  }
  return Collector(account_, fingerprints, every_);
}

// Gives end() for a key not asked about, unless every_ is set; then the entry is made and the
// result can always be dereferenced.
std::map<std::string, Collector::Wanted, std::less<>>::iterator Collector::want(std::string_view fingerprint) {
  if (every_) return wanted_.try_emplace(std::string(fingerprint)).first;
  return wanted_.find(fingerprint);
}

void Collector::take_newer(std::map<std::string, LastLogin> logins) {
  for (auto& [fp, login] : logins) {
    const auto it = want(fp);
    if (it == wanted_.end()) continue;
    Wanted& w = it->second;
    if (w.found && w.login.time >= login.time) continue;
    // missing_ counts keys, not logins, so replacing an older login must not lower it again.
    if (!w.found && !every_) --missing_;
    w.found = true;
    w.login = std::move(login);
  }
}

void Collector::backward(int64_t time, std::string_view session, std::string_view message) {
  const SshdMessage parsed = parse_sshd_message(message);
  if (const auto* login = std::get_if<AcceptedLogin>(&parsed)) {
    if (login->user != account_) return;
    const auto it = want(login->fingerprint);
    // Entries come newest first, so the first login seen for a key is its newest and later ones
    // are passed over.
    if (it == wanted_.end() || it->second.found) return;
    Wanted& w = it->second;
    w.found = true;
    w.login = LastLogin{time, std::string(login->address), login->port, std::nullopt, 0};
    w.session = session;
    // Without a session nothing could tie a found-at entry to this login, so none is awaited.
    w.awaiting_line = !session.empty();
    if (!every_) --missing_;
    awaiting_ += w.awaiting_line;
    return;
  }
  if (awaiting_ == 0) return;
  const auto* key = std::get_if<AcceptedKey>(&parsed);
  for (auto& [fp, w] : wanted_) {
    if (!w.awaiting_line) continue;
    // A login at 1000 still accepts an entry at 700 (300 apart); one at 699 is too old and ends
    // the wait.
    const bool too_old = w.login.time - time > kLineWindow;
    const bool same = key && key->fingerprint == fp && session == w.session && !too_old;
    if (same) {
      w.login.file = std::string(key->file);
      w.login.line = key->line;
    }
    if (same || too_old) {
      w.awaiting_line = false;
      --awaiting_;
    }
  }
}

// Ends waits by time alone. At sshd's default log level no "Accepted key" entry comes, and without
// this done() would stay false until the log's start.
void Collector::reached(int64_t time) {
  if (awaiting_ == 0) return;
  for (auto& [fp, w] : wanted_) {
    if (w.awaiting_line && w.login.time - time > kLineWindow) {
      w.awaiting_line = false;
      --awaiting_;
    }
  }
}

bool Collector::wants(std::string_view message) const {
  const SshdMessage parsed = parse_sshd_message(message);
  if (const auto* login = std::get_if<AcceptedLogin>(&parsed)) {
    if (login->user != account_) return false;
    const auto it = wanted_.find(login->fingerprint);
    // Looked up with find(), not want(): asking must not add a key, as the writer may yet turn out
    // not to be sshd.
    if (it == wanted_.end()) return every_;
    return !it->second.found;
  }
  return awaiting_ > 0 && std::holds_alternative<AcceptedKey>(parsed);
}

void Collector::forward(int64_t time, std::string_view session, std::string_view message) {
  const SshdMessage parsed = parse_sshd_message(message);
  if (const auto* key = std::get_if<AcceptedKey>(&parsed)) {
    if (!every_ && !wanted_.contains(key->fingerprint)) return;
    // Oldest first, the found-at entry precedes its login, so it is held here until the login
    // turns up.
    if (recent_keys_.size() == kRecentKeys) recent_keys_.pop_front();
    recent_keys_.push_back({time, std::string(session), std::string(key->fingerprint), std::string(key->file),
                            key->line});
    return;
  }
  const auto* login = std::get_if<AcceptedLogin>(&parsed);
  if (!login || login->user != account_) return;
  const auto it = wanted_.find(login->fingerprint);
  // Passes over keys not asked about and keys already found, since files are read newest first and
  // the earlier find is the newer login.
  if (it == wanted_.end() ? !every_ : it->second.found) return;
  LastLogin found{time, std::string(login->address), login->port, std::nullopt, 0};
  // Searched from the back, so the latest matching entry of the session wins.
  const auto seen = std::find_if(recent_keys_.rbegin(), recent_keys_.rend(), [&](const SeenKey& k) {
    return !session.empty() && k.session == session && k.fingerprint == login->fingerprint &&
           time - k.time <= kLineWindow;
  });
  if (seen != recent_keys_.rend()) {
    found.file = seen->file;
    found.line = seen->line;
  }
  // Overwrites on purpose: in this order the last login seen is the newest.
  forward_found_.insert_or_assign(std::string(login->fingerprint), std::move(found));
}

void Collector::end_forward(bool whole) {
  if (whole) {
    for (auto& [fp, login] : forward_found_) {
      // forward() let in only wanted keys, or any with every_, so want() finds an entry. It also
      // skipped found ones, so missing_ drops once a key, provided nothing else marks keys found
      // before this call.
      Wanted& w = want(fp)->second;
      w.found = true;
      w.login = std::move(login);
      if (!every_) --missing_;
    }
  }
  forward_found_.clear();
  recent_keys_.clear();
}

void Collector::stop_awaiting() {
  for (auto& [fp, w] : wanted_) w.awaiting_line = false;
  awaiting_ = 0;
}

// With every_ there is no complete set, so reading goes on to the log's start or the deadline.
bool Collector::done() const { return !every_ && missing_ == 0 && awaiting_ == 0; }

// Moves the logins out while the found marks stay, so call it once, at the end.
std::map<std::string, LastLogin> Collector::take() {
  std::map<std::string, LastLogin> out;
  for (auto& [fp, w] : wanted_) {
    if (w.found) out.emplace(fp, std::move(w.login));
  }
  return out;
}

}  // namespace ostlink::sshlog
