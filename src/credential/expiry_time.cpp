#include "credential/expiry_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ostlink::credential {
namespace {

constexpr size_t kDigits = 14;
// Converging takes one step in every zone with a fixed standard offset; the
// search after it only runs across a change of that offset.
constexpr int kConvergeSteps = 4;
constexpr int64_t kSearchLimit = 2 * 24 * 3600;

// What sshd computes from the fields: mktime() with tm_isdst left at 0.
std::optional<int64_t> sshd_reads(const std::tm& fields) {
  std::tm copy = fields;
  copy.tm_isdst = 0;
  copy.tm_wday = 0;
  copy.tm_yday = 0;
  const std::time_t t = std::mktime(&copy);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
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

}  // namespace

Result<std::string> sshd_expiry_time(int64_t deadline) {
  const std::time_t t = static_cast<std::time_t>(deadline);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return unrepresentable();
  // Start from the wall clock and move by whatever sshd's reading is off.
  int64_t naive = static_cast<int64_t>(::timegm(&local));
  for (int step = 0; step < kConvergeSteps; ++step) {
    const auto fields = fields_of(naive);
    if (!fields) return unrepresentable();
    const auto read = sshd_reads(*fields);
    if (!read) return unrepresentable();
    if (*read == deadline) return text_of(*fields);
    naive += deadline - *read;
  }
  // No text means exactly the deadline: take the first one read after it, so
  // the key never dies before the window does.
  for (int64_t extra = 0; extra < kSearchLimit; ++extra) {
    const auto fields = fields_of(naive + extra);
    if (!fields) return unrepresentable();
    const auto read = sshd_reads(*fields);
    if (read && *read >= deadline) return text_of(*fields);
  }
  return unrepresentable();
}

std::optional<int64_t> read_sshd_expiry_time(std::string_view text) {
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
  return sshd_reads(fields);
}

}  // namespace ostlink::credential
