// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/expiry_time.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "keys/sshd_release.hpp"

namespace ostlink::credential {
namespace {

constexpr size_t kDigits = 14;
// Converging takes one step in every zone with a fixed standard offset; the
// search after it only runs across a change of that offset.
constexpr int kConvergeSteps = 4;
constexpr int64_t kSearchLimit = 2 * 24 * 3600;
// The first OpenSSH that reads a "Z" (its change of August 2022).
constexpr int kUtcMajor = 9;
constexpr int kUtcMinor = 1;

// What sshd computes from the fields with mktime(): tm_isdst 0 is the
// unpatched reading (standard time), -1 the patched one (mktime decides).
std::optional<int64_t> mktime_reads(const std::tm& fields, int isdst) {
  std::tm copy = fields;
  copy.tm_isdst = isdst;
  copy.tm_wday = 0;
  copy.tm_yday = 0;
  const std::time_t t = std::mktime(&copy);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The earlier of the two readings, which is the one that could end the key
// too soon.
std::optional<int64_t> earliest_reading(const std::tm& fields) {
  const auto standard = mktime_reads(fields, 0);
  const auto chosen = mktime_reads(fields, -1);
  if (!standard || !chosen) return std::nullopt;
  return std::min(*standard, *chosen);
}

// The later of the two, past which no reading admits the key.
std::optional<int64_t> latest_reading(const std::tm& fields) {
  const auto standard = mktime_reads(fields, 0);
  const auto chosen = mktime_reads(fields, -1);
  if (!standard || !chosen) return std::nullopt;
  return std::max(*standard, *chosen);
}

// Fields counted as if they were UTC: a plain number to step with, free of
// any zone rule.
std::optional<std::tm> fields_of(int64_t naive) {
  const std::time_t t = static_cast<std::time_t>(naive);
  std::tm fields{};
  if (::gmtime_r(&t, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::string text_of(const std::tm& f) {
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                     f.tm_min, f.tm_sec);
}

Result<std::string> unrepresentable() {
  return message_error("the pairing deadline cannot be written as an sshd expiry time");
}

// The fields that the unpatched reading takes for `deadline`: the zone's
// standard time, found by moving by whatever that reading is off.
std::optional<int64_t> standard_time(int64_t deadline, int64_t naive) {
  for (int step = 0; step < kConvergeSteps; ++step) {
    const auto fields = fields_of(naive);
    if (!fields) return std::nullopt;
    const auto read = mktime_reads(*fields, 0);
    if (!read) return std::nullopt;
    if (*read == deadline) break;
    naive += deadline - *read;
  }
  return naive;
}

Result<std::string> plain_text(int64_t deadline) {
  const std::time_t t = static_cast<std::time_t>(deadline);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return unrepresentable();
  // The wall clock is what the patched reading takes; in summer the
  // unpatched one reads the same text an hour later, so the later of the two
  // starting points satisfies both.
  const int64_t wall = static_cast<int64_t>(::timegm(&local));
  const auto standard = standard_time(deadline, wall);
  if (!standard) return unrepresentable();
  const int64_t start = std::max(wall, *standard);
  // Across a change of offset no text may mean exactly the deadline: take the
  // first one that neither reading puts before it.
  for (int64_t extra = 0; extra < kSearchLimit; ++extra) {
    const auto fields = fields_of(start + extra);
    if (!fields) return unrepresentable();
    const auto read = earliest_reading(*fields);
    if (read && *read >= deadline) return text_of(*fields);
  }
  return unrepresentable();
}

}  // namespace

Result<std::string> plain_expiry_time_before(int64_t limit) {
  const std::time_t t = static_cast<std::time_t>(limit);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return unrepresentable();
  // From the wall clock, step back by however late the later reading is;
  // one step in summer, none otherwise. Across a change of offset the steps
  // may circle, and a second-by-second walk back settles it.
  int64_t naive = static_cast<int64_t>(::timegm(&local));
  for (int step = 0; step < kConvergeSteps; ++step) {
    const auto fields = fields_of(naive);
    if (!fields) return unrepresentable();
    const auto read = latest_reading(*fields);
    if (!read) return unrepresentable();
    if (*read <= limit) return text_of(*fields);
    naive -= *read - limit;
  }
  for (int64_t back = 1; back < kSearchLimit; ++back) {
    const auto fields = fields_of(naive - back);
    if (!fields) return unrepresentable();
    const auto read = latest_reading(*fields);
    if (read && *read <= limit) return text_of(*fields);
  }
  return unrepresentable();
}

ExpiryForm expiry_form_for(std::optional<std::string_view> identification) {
  if (!identification) return ExpiryForm::Plain;
  const auto release = keys::release_from_identification(*identification);
  return release && release->at_least(kUtcMajor, kUtcMinor) ? ExpiryForm::Utc : ExpiryForm::Plain;
}

Result<std::string> sshd_expiry_time(int64_t deadline, ExpiryForm form) {
  if (form == ExpiryForm::Plain) return plain_text(deadline);
  const auto fields = fields_of(deadline);
  if (!fields || fields->tm_year + 1900 > 9999 || deadline <= 0) return unrepresentable();
  return text_of(*fields) + "Z";
}

std::optional<int64_t> read_sshd_expiry_time(std::string_view text) {
  bool utc = false;
  // sshd 9.1+ takes "Z" or "UTC" in either case; 8.x refuses the line.
  for (std::string_view suffix : {"Z", "z", "UTC", "utc"}) {
    if (text.size() == kDigits + suffix.size() && text.ends_with(suffix)) {
      text.remove_suffix(suffix.size());
      utc = true;
      break;
    }
  }
  if (text.size() != kDigits) return std::nullopt;
  int values[6] = {};
  constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    for (int d = 0; d < widths[i]; ++d, ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return std::nullopt;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  // strptime in sshd refuses what these ranges refuse; mktime would instead
  // carry an hour of 25 into the next day.
  if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 || values[4] > 59 ||
      values[5] > 60) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = values[0] - 1900;
  fields.tm_mon = values[1] - 1;
  fields.tm_mday = values[2];
  fields.tm_hour = values[3];
  fields.tm_min = values[4];
  fields.tm_sec = values[5];
  if (utc) return static_cast<int64_t>(::timegm(&fields));
  // A line is over only when every reading says so.
  return latest_reading(fields);
}

}  // namespace ostlink::credential
