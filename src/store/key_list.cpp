#include "store/key_list.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "credential/credential.hpp"
#include "credential/temporary_line.hpp"
#include "keys/key_line.hpp"
#include "protocol/utf8.hpp"

namespace ostlink {
namespace {

struct Option {
  std::string name;
  std::optional<std::string> value;  // unquoted; none for an option without "="
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "a,b=\"x,y\",c" at the commas outside double quotes; inside quotes
// only \" is an escape, as sshd reads it.
std::vector<Option> split_options(std::string_view field) {
  std::vector<Option> options;
  std::string part;
  bool quoted = false;
  auto finish = [&] {
    const auto eq = part.find('=');
    Option option{part.substr(0, eq), eq == std::string::npos ? std::nullopt : std::optional(part.substr(eq + 1))};
    if (option.value && option.value->size() >= 2 && option.value->front() == '"' && option.value->back() == '"') {
      std::string value;
      for (size_t i = 1; i + 1 < option.value->size(); ++i) {
        if ((*option.value)[i] == '\\' && (*option.value)[i + 1] == '"' && i + 2 < option.value->size()) ++i;
        value += (*option.value)[i];
      }
      option.value = std::move(value);
    }
    options.push_back(std::move(option));
    part.clear();
  };
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (!quoted && c == ',') {
      finish();
      continue;
    }
    if (c == '"' && !(quoted && i > 0 && field[i - 1] == '\\')) quoted = !quoted;
    part += c;
  }
  if (!part.empty() || !options.empty()) finish();
  return options;
}

// sshd's expiry-time: YYYYMMDD[HHMM[SS]], in UTC with a trailing Z, else in
// local time. Nothing else is a time.
std::optional<int64_t> expiry_seconds(std::string_view when) {
  const bool utc = when.ends_with('Z') || when.ends_with('z');
  if (utc) when.remove_suffix(1);
  if (when.size() != 8 && when.size() != 12 && when.size() != 14) return std::nullopt;
  for (char c : when) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto number = [&](size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < std::min(at + n, when.size()); ++i) value = value * 10 + (when[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(8, 2);
  tm.tm_min = number(10, 2);
  tm.tm_sec = number(12, 2);
  if (utc) {
    const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    if (!day.ok()) return std::nullopt;
    const auto midnight = std::chrono::sys_days(day).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(midnight).count() + tm.tm_hour * 3600 +
           tm.tm_min * 60 + tm.tm_sec;
  }
  // sshd reads the plain form into a zeroed struct tm, so as the zone's
  // standard time even in summer; read it the same way.
  tm.tm_isdst = 0;
  const std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(local);
}

bool is_temporary_marker(std::string_view comment) {
  const auto last = comment.find_last_of(" \t");
  return comment.substr(last == std::string_view::npos ? 0 : last + 1) == credential::kTemporaryMarker;
}

KeyRow read_row(size_t number, std::string_view text, uint64_t now) {
  KeyRow row{.line = number, .text = text};
  if (!protocol::is_valid_utf8(text)) {
    row.error = "the line is not valid UTF-8";
    return row;
  }
  auto line = keys::summarize_key_line(text);
  if (!line) {
    row.error = line.error();
    return row;
  }
  row.algorithm = std::move(line->type);
  row.fingerprint = std::move(line->fingerprint);
  auto comment = keys::split_comment(line->comment);
  row.comment = comment.own;
  row.record = std::move(comment.record);
  row.temporary = !row.record && is_temporary_marker(line->comment);
  if (row.temporary) {
    // Whether the serve that wrote it still lives is told by whether its
    // run's lock can be taken; nothing is written.
    if (auto temporary = credential::read_temporary_line(text)) {
      row.run_ended = credential::credential_state(*temporary, static_cast<int64_t>(now)) ==
                      credential::CredentialState::Ended;
    }
  }
  for (auto& option : split_options(line->options)) {
    const auto name = lower(option.name);
    if (name == "command") row.forced_command = true;
    if (name == "expiry-time") {
      const auto until = expiry_seconds(option.value.value_or(""));
      // A time sshd could not read keeps the key out as well.
      row.expired = !until || static_cast<int64_t>(now) > *until;
    }
    row.options.push_back(std::move(option.name));
    row.option_values.push_back(std::move(option.value));
  }
  return row;
}

}  // namespace

void for_each_key_row(std::string_view text, uint64_t now, const std::function<bool(const KeyRow&)>& visit) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = protocol::is_valid_utf8(line) ? protocol::trim_unicode(line) : line;
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    if (!visit(read_row(number, line, now))) return;
  }
}

std::vector<KeyRow> read_key_rows(std::string_view text, uint64_t now) {
  std::vector<KeyRow> rows;
  for_each_key_row(text, now, [&](const KeyRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

}  // namespace ostlink
