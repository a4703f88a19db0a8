// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/listening_program.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace ostlink::sys {
namespace {

// Picks the inodes of sockets listening on one port out of the text of a kernel socket table. The
// text is cut into lines and each line into blank-separated fields, which are views into the
// caller's text; the port and inode are then parsed strictly. A line that fails a step is passed
// over.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.size(), line.find_first_of(" \t", start));
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Leftover characters and overflow both give nullopt: "10000" in base 16 does not fit a
  // uint16_t.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::set<unsigned long> listening_inodes(std::string_view text, uint16_t port) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
  constexpr std::string_view kListen = "0A";
  constexpr size_t kInodeField = 9;
  std::set<unsigned long> inodes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const auto f = fields(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The heading line drops out here as well, its fourth field being "st".
    if (f.size() <= kInodeField || f[3] != kListen) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port is hexadecimal and the inode decimal: "0100007F:0016" gives port 22.
    const auto local_port = number<uint16_t>(f[1].substr(colon + 1), 16);
    const auto inode = number<unsigned long>(f[kInodeField], 10);
    if (local_port && inode && *local_port == port && *inode != 0) inodes.insert(*inode);
  }
  return inodes;
}

}  // namespace ostlink::sys
