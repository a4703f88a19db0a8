// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's lines in a text log and the files logrotate made of it. Unlike the
// journal, such a line does not say who wrote it: `logger -t sshd` writes
// one just like sshd's, and the man page says so.
#include <cctype>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

#include "sshlog/sources.hpp"
#include "sshlog/syslog_line.hpp"
#include "sys/fd.hpp"
#include "sys/gzip_lines.hpp"
#include "sys/reverse_lines.hpp"

namespace ostlink::sshlog {
namespace {

namespace fs = std::filesystem;

struct LogFile {
  fs::path path;
  bool gzip = false;
};

// The log itself (n = 0), then "log.1" (or "log.1.gz"), "log.2.gz", ...
std::optional<LogFile> rotated(const fs::path& base, int n) {
  // A rotated file given itself is read as what it is.
  if (n == 0) return LogFile{base, base.extension() == ".gz"};
  const fs::path plain = base.string() + "." + std::to_string(n);
  std::error_code ec;
  if (fs::exists(plain, ec)) return LogFile{plain, false};
  const fs::path packed = plain.string() + ".gz";
  if (fs::exists(packed, ec)) return LogFile{packed, true};
  return std::nullopt;
}

// A relay may write "vm" or "vm.example.org" for the same host; the first
// label is what a daemon writes unless told to keep the whole name.
bool same_host(std::string_view logged, const std::optional<std::string>& ours) {
  if (!ours) return true;
  const auto label = [](std::string_view name) { return name.substr(0, name.find('.')); };
  const auto a = label(logged);
  const auto b = label(*ours);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Classic stamps in local time, each dated by a later time already known.
class Clock {
 public:
  explicit Clock(int64_t reference) : reference_(reference) {}
  int64_t seconds(const SyslogLine& line) {
    if (line.unix_time) return *line.unix_time;
    const std::time_t ref = static_cast<std::time_t>(reference_);
    std::tm local{};
    if (::localtime_r(&ref, &local) == nullptr) return reference_;
    std::tm stamp{};
    stamp.tm_year = classic_year(line.classic, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - 1900;
    stamp.tm_mon = line.classic.month - 1;
    stamp.tm_mday = line.classic.day;
    stamp.tm_hour = line.classic.hour;
    stamp.tm_min = line.classic.minute;
    stamp.tm_sec = line.classic.second;
    stamp.tm_isdst = -1;
    const std::time_t t = std::mktime(&stamp);
    return t == static_cast<std::time_t>(-1) ? reference_ : static_cast<int64_t>(t);
  }
  // Read backwards, each line's time dates the one before it, so a log that
  // spans more than a year still gets each year right.
  void move_to(int64_t t) { reference_ = t; }

 private:
  int64_t reference_;
};

struct Opened {
  sys::Fd fd;
  struct stat st {};
};

std::expected<Opened, sys::IoError> open_log(const fs::path& path) {
  const auto what = "cannot read " + path.string();
  auto fd = sys::open(path.string(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error().about(what));
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(what));
  if (!S_ISREG(st->st_mode)) return std::unexpected(sys::IoError::custom(path.string() + " is not a regular file"));
  return Opened{std::move(*fd), *st};
}

enum class FileEnd { Found, Whole, Timeout };

// Lines of sshd on this host, as the collector takes them.
template <class Feed>
void offer(const SyslogLine& line, int64_t time, const Trust& trust, Feed&& feed) {
  if (sshd_name(line.tag) && same_host(line.host, trust.host)) feed(time, line.pid, line.message);
}

std::expected<FileEnd, sys::IoError> read_plain(Opened& file, Collector& collector, const Trust& trust,
                                                Deadline& deadline, int64_t now, Reading& reading) {
  Clock clock(std::min<int64_t>(file.st.st_mtime, now + 86400));
  sys::ReverseLines lines(file.fd.get(), static_cast<uint64_t>(file.st.st_size));
  for (;;) {
    if (deadline.passed()) return FileEnd::Timeout;
    auto line = lines.previous();
    if (!line) return std::unexpected(line.error());
    if (!*line) return FileEnd::Whole;
    const auto parsed = parse_syslog_line(**line);
    if (!parsed) continue;
    const int64_t time = clock.seconds(*parsed);
    clock.move_to(time);
    reading.from = time;
    collector.reached(time);
    offer(*parsed, time, trust, [&](int64_t t, std::string_view pid, std::string_view message) {
      collector.backward(t, pid, message);
    });
    if (collector.done()) return FileEnd::Found;
  }
}

std::expected<FileEnd, sys::IoError> read_gzip(Opened& file, Collector& collector, const Trust& trust,
                                               Deadline& deadline, Reading& reading) {
  collector.stop_awaiting();
  if (collector.done()) return FileEnd::Found;
  Clock clock(file.st.st_mtime);
  sys::GzipLines lines(file.fd.get());
  std::optional<int64_t> first;
  for (;;) {
    if (deadline.passed()) {
      collector.end_forward(false);
      return FileEnd::Timeout;
    }
    auto line = lines.next();
    if (!line) {
      collector.end_forward(false);
      return std::unexpected(line.error());
    }
    if (!*line) break;
    const auto parsed = parse_syslog_line(**line);
    if (!parsed) continue;
    const int64_t time = clock.seconds(*parsed);
    if (!first) first = time;
    offer(*parsed, time, trust, [&](int64_t t, std::string_view pid, std::string_view message) {
      collector.forward(t, pid, message);
    });
  }
  collector.end_forward(true);
  if (first) reading.from = first;
  return collector.done() ? FileEnd::Found : FileEnd::Whole;
}

}  // namespace

std::expected<Reading, sys::IoError> read_text_log(const fs::path& base, Collector& collector, const Trust& trust,
                                                   Deadline& deadline, int64_t now) {
  Reading reading;
  for (int n = 0;; ++n) {
    const auto file = rotated(base, n);
    if (!file) break;
    auto opened = open_log(file->path);
    if (!opened && n == 0) return std::unexpected(opened.error());
    // A rotated file that cannot be read ends what can be told.
    if (!opened) break;
    auto end = file->gzip ? read_gzip(*opened, collector, trust, deadline, reading)
                          : read_plain(*opened, collector, trust, deadline, now, reading);
    if (!end && n == 0) return std::unexpected(end.error().about("cannot read " + file->path.string()));
    if (!end) break;
    if (*end == FileEnd::Found) {
      reading.stop = Stop::Found;
      return reading;
    }
    if (*end == FileEnd::Timeout) {
      reading.stop = Stop::Timeout;
      return reading;
    }
  }
  reading.stop = Stop::Start;
  return reading;
}

}  // namespace ostlink::sshlog
