// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/last_used.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "keys/device_record.hpp"
#include "protocol/terminal_text.hpp"
#include "sshlog/syslog_line.hpp"
#include "sys/host_name.hpp"
#include "sys/journal.hpp"

namespace ostlink {
namespace {

using nlohmann::json;
using State = sshlog::LogFindings::State;

// Both wordings are shared: table_note puts them under the table and unused_keys ends its note on
// skipped keys with them, so each has to read well after a colon.
constexpr std::string_view kNotReadable =
    "the system log is not readable (run as root or join the adm or systemd-journal group)";
constexpr std::string_view kNotFound = "no system log was found (no journal, /var/log/auth.log or /var/log/secure)";

// "YYYY-MM-DDTHH:MM:SSZ" as enrolled lines record it; nullopt otherwise.
std::optional<int64_t> enrolled_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  // The seventh conversion, %c, needs a character after the seconds, so a stamp cut short yields
  // fewer than 7 and is refused: "2024-05-01" alone yields 3.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z') {
    return std::nullopt;
  }
  // Days since 1970 turned into Unix seconds, so the result compares directly with log times:
  // 1970-01-02T01:00:00Z gives 1 * 86400 + 3600 = 90000.
  return sshlog::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Times before 1970 are raised to 0 first, because the cast to unsigned would turn a negative one
// into a huge number.
std::string date(int64_t t) { return keys::utc_timestamp(static_cast<uint64_t>(std::max<int64_t>(t, 0))).substr(0, 10); }

std::string date_time(int64_t t) {
  const std::string stamp = keys::utc_timestamp(static_cast<uint64_t>(std::max<int64_t>(t, 0)));
  // The offsets rely on the fixed layout of the stamp: 11 skips the date and the "T", and 5 takes
  // hours and minutes, so 2024-05-01T09:30:00Z becomes "2024-05-01 09:30 UTC".
  return fmt::format("{} {} UTC", stamp.substr(0, 10), stamp.substr(11, 5));
}

std::string plural(uint64_t n, std::string_view unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); }

// Divisions round down, so 119 seconds is "1 minute ago". Hours run up to two days: 47 hours stays
// in hours and 48 becomes "2 days ago". A time later than `now` gives a negative difference and
// reads "just now".
std::string ago(int64_t then, uint64_t now) {
  const int64_t d = static_cast<int64_t>(now) - then;
  if (d < 60) return "just now";
  if (d < 3600) return plural(static_cast<uint64_t>(d / 60), "minute") + " ago";
  if (d < 2 * 86400) return plural(static_cast<uint64_t>(d / 3600), "hour") + " ago";
  return plural(static_cast<uint64_t>(d / 86400), "day") + " ago";
}

// Pairing credentials are left out here, so they get no note under their row, a null last_login,
// and are never chosen as unused.
bool judged(const KeyRow& row) { return row.holds_key() && !row.temporary; }

// nullopt stands both for a line without a device record and for an enrolment time that does not
// parse; callers treat the two alike, as an enrolment they cannot date.
std::optional<int64_t> enrolled_of(const KeyRow& row) {
  return row.record ? enrolled_time(row.record->enrolled) : std::nullopt;
}

json log_json(const sshlog::LogFindings& f) {
  const auto when = [](std::optional<int64_t> t) {
    return t ? json(keys::utc_timestamp(static_cast<uint64_t>(std::max<int64_t>(*t, 0)))) : json(nullptr);
  };
  json sources = json::array();
  for (const auto& s : f.sources) {
    sources.push_back({{"source", s.name}, {"kind", s.journal ? "journal" : "text"}, {"from", when(s.from)}});
  }
  // Scripts read these words, and "from" below is filled in only for "read"; in the other two
  // states it is null.
  const std::string_view state = f.state == State::Read          ? "read"
                                 : f.state == State::NotReadable ? "not-readable"
                                                                 : "not-found";
  return {{"state", state},
          {"sources", sources},
          {"from", f.state == State::Read ? when(f.covered_from) : json(nullptr)},
          {"cut_short", f.cut_short},
          {"reached_start", f.reached_start}};
}

}  // namespace

Result<std::optional<LastUsed>> LastUsed::read(const LogArgs& args, const std::string& account,
                                               const std::vector<std::string>& fingerprints, uint64_t now) {
  if (args.no_log && args.source) return message_error("--no-log cannot be used with --log-source");
  // Returning here, before the timeout is looked at, means an out-of-range --log-timeout is no
  // error when the log is not read.
  if (args.no_log) return std::nullopt;
  if (args.timeout < 1 || args.timeout > 600) {
    return message_error("--log-timeout must be between 1 and 600 seconds");
  }
  sshlog::LogSearch search;
  search.account = account;
  // Past a few thousand keys, the log names fewer keys than the files hold:
  // what it names is kept, and memory follows the log, not the files.
  if (fingerprints.size() > kMostKeysAskedAbout) {
    // Callers stop collecting at 4097 fingerprints, so a list cut short lands here and is not
    // mistaken for the full set; exactly 4096 are still asked about by name.
    search.every_key = true;
  } else {
    search.fingerprints = fingerprints;
  }
  search.source = args.source;
  search.budget = std::chrono::seconds(args.timeout);
  search.host = sys::host_name();
  search.machine_id = sys::local_machine_id();
  auto findings = sshlog::find_last_logins(search, static_cast<int64_t>(now));
  if (!findings && !args.source) {
    // The system's own log failing is no reason to go without the list.
    return message_error(fmt::format("{}; --no-log lists the keys without it", findings.error().text()));
  }
  // With --log-source the error goes out as it is: the hint above would suggest --no-log, which is
  // refused together with that option.
  if (!findings) return std::unexpected(findings.error());
  return LastUsed(std::move(*findings), now);
}

// The pointer leads into findings_, so it must not outlive this object. nullptr means only that
// the log shows no login, not that there was none; row_text and unused_keys weigh that against how
// far back the log goes.
const sshlog::LastLogin* LastUsed::login(const std::string& fingerprint) const {
  const auto it = findings_.logins.find(fingerprint);
  return it == findings_.logins.end() ? nullptr : &it->second;
}

// Expects a log that was read, which row_note checks first. With a log from 1 March and no login
// found, a key enrolled on 10 March is "never" used, while one enrolled on 1 February, or at an
// unknown time, is "not since" 1 March.
std::string LastUsed::row_text(const KeyRow& row) const {
  if (const auto* found = login(row.fingerprint)) {
    // The address is the log's text, which anyone may have written into a
    // text log.
    return fmt::format("{} from {}", ago(found->time, now_), protocol::terminal_label(found->address, 60));
  }
  const auto& since = findings_.covered_from;
  if (!since) return "not in the log, which holds no entries";
  const auto enrolled = enrolled_of(row);
  if (enrolled && *since <= *enrolled) return "never";
  return fmt::format("not since {} ({})", date(*since), findings_.cut_short ? "as far as read" : "log start");
}

std::string LastUsed::row_note(const KeyRow& row, size_t indent) const {
  // When the log could not be read the rows stay silent, and table_note gives the reason once.
  if (!judged(row) || findings_.state != State::Read) return {};
  return fmt::format("{:{}}last used: {}\n", "", indent, row_text(row));
}

std::string LastUsed::table_note() const {
  const auto& f = findings_;
  if (f.state == State::NotReadable) return fmt::format("last used: unknown: {}\n", kNotReadable);
  if (f.state == State::NotFound) return fmt::format("last used: unknown: {}\n", kNotFound);
  // Only the first source is named, even if several were read.
  const std::string source = f.sources.empty() ? "the log"
                             : f.sources.front().journal && f.sources.front().name == "journal"
                                 ? "the journal"
                                 : protocol::terminal_label(f.sources.front().name, 200);
  if (f.cut_short) {
    return fmt::format("last used: {} was read back to {} only: the {} s allowed ran out (--log-timeout)\n", source,
                       f.covered_from ? date_time(*f.covered_from) : "no entry",
                       std::chrono::duration_cast<std::chrono::seconds>(f.budget).count());
  }
  // What "never" and "not since" stand on.
  if (f.reached_start && f.covered_from) {
    return fmt::format("last used: from {}, which begins {}\n", source, date_time(*f.covered_from));
  }
  return {};
}

void LastUsed::add_json(const KeyRow& row, json& object) const {
  // A pairing credential gets a null last_login without a lookup, though it still carries the log
  // member below.
  const auto* found = judged(row) ? login(row.fingerprint) : nullptr;
  object["last_login"] = found ? json{{"time", keys::utc_timestamp(static_cast<uint64_t>(std::max<int64_t>(found->time, 0)))},
                                      {"address", found->address},
                                      {"port", found->port},
                                      {"file", found->file ? json(*found->file) : json(nullptr)},
                                      {"line", found->file ? json(found->line) : json(nullptr)}}
                               : json(nullptr);
  // A line that holds no key has nulls in every member but its number and
  // reason.
  object["log"] = row.holds_key() ? log_json(findings_) : json(nullptr);
}

void LastUsed::add_no_json(const KeyRow&, json& object) {
  object["last_login"] = nullptr;
  object["log"] = nullptr;
}

Result<UnusedChoice> choose_unused(const RowScan& rows, const LogArgs& args, const std::string& account,
                                   uint64_t duration, uint64_t now) {
  std::vector<std::string> fingerprints;
  std::set<std::string, std::less<>> seen;
  // One past what is asked about one by one is enough to know the log is
  // to be asked for every key.
  auto scan = rows([&](const KeyRow& row) {
    // The same conditions as in unused_keys, so the log is asked only about keys that can be
    // chosen; `seen` keeps a key on several lines from using up the limit twice.
    if (judged(row) && row.record && seen.insert(row.fingerprint).second) fingerprints.push_back(row.fingerprint);
    return fingerprints.size() <= kMostKeysAskedAbout;
  });
  if (!scan) return std::unexpected(scan.error());
  // no_log is passed as false, so a successful read always holds a value and the double
  // dereferences below are sound.
  auto used = LastUsed::read(LogArgs{false, args.source, args.timeout}, account, fingerprints, now);
  if (!used) return std::unexpected(used.error());
  // This goes through the rows a second time, so `rows` must be able to start again from the
  // beginning.
  auto keys = unused_keys(rows, **used, duration, now);
  if (!keys) return std::unexpected(keys.error());
  return UnusedChoice{std::move(**used), std::move(*keys)};
}

// The largest unit that divides evenly wins: 14 days is "2 weeks", but 90 days leaves 6 over a
// week and stays "90 days".
std::string duration_text(uint64_t seconds) {
  if (seconds % (365 * 86400) == 0) return plural(seconds / (365 * 86400), "year");
  if (seconds % (7 * 86400) == 0) return plural(seconds / (7 * 86400), "week");
  if (seconds % 86400 == 0) return plural(seconds / 86400, "day");
  return plural(seconds / 3600, "hour");
}

Result<UnusedKeys> unused_keys(const RowScan& rows, const LastUsed& used, uint64_t duration, uint64_t now) {
  const auto& f = used.findings();
  // Capping the span at `now` keeps the cutoff from falling below 0 and the cast in range: a span
  // longer than the time since 1970 gives cutoff 0.
  const int64_t cutoff = static_cast<int64_t>(now) - static_cast<int64_t>(std::min<uint64_t>(duration, now));
  UnusedKeys out;
  size_t unknown = 0;
  std::vector<std::string> counted;
  auto scan = rows([&](const KeyRow& row) {
    // Set before any row is passed over, and no row ends the scan early, so this ends as the line
    // number of the last row visited.
    out.chosen.lines = row.line;
    if (!judged(row) || !row.record) return true;
    const bool seen = std::ranges::find(counted, row.fingerprint) != counted.end();
    if (!seen) counted.push_back(row.fingerprint);
    const auto* login = used.login(row.fingerprint);
    const auto enrolled = enrolled_of(row);
    // A key enrolled within the span has not been unused so long, whatever
    // the log says.
    if (enrolled && *enrolled >= cutoff) return true;
    bool unused = false;
    if (login) {
      // Strictly before the cutoff: with a span of 90 days, a login exactly 90 days ago still
      // keeps the key.
      unused = login->time < cutoff;
    } else if (f.state == State::Read && f.covered_from && enrolled && *f.covered_from <= cutoff) {
      // Not in a log that covers the span.
      unused = true;
    } else {
      unknown += !seen;
      return true;
    }
    if (!unused) return true;
    // Both lists grow together and once per key, so the same index in each belongs to the same
    // key.
    if (std::ranges::find(out.chosen.fingerprints, row.fingerprint) == out.chosen.fingerprints.end()) {
      out.chosen.fingerprints.push_back(row.fingerprint);
      out.chosen.identities.push_back(row.identity);
    }
    return true;
  });
  if (!scan) return std::unexpected(scan.error());
  if (unknown > 0) {
    // The order matters: the last branch dereferences covered_from, which the one before it has
    // ruled out being empty.
    std::string why;
    if (f.state == State::NotReadable) {
      why = std::string(kNotReadable);
    } else if (f.state == State::NotFound) {
      why = std::string(kNotFound);
    } else if (!f.covered_from) {
      why = "the log holds no entries";
    } else {
      why = fmt::format("the log {} back only to {}, not {}", f.cut_short ? "was read" : "goes",
                        date_time(*f.covered_from), duration_text(duration));
    }
    out.notes = fmt::format("Skipped {} device {} whose use cannot be told: {}.\n", unknown,
                            unknown == 1 ? "key" : "keys", why);
  }
  return out;
}

}  // namespace ostlink
