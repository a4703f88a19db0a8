/*
 * Looks up the effective uid's passwd entry afresh on each call and hands out its name or home,
 * with nullopt for a failed lookup as well as a missing entry.
 */
#include "sys/account.hpp"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ostlink::sys {
namespace {

struct Entry {
  std::string name;
  std::string home;
};

std::optional<Entry> effective_entry() {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 1024 bytes up to 1 MiB; ERANGE at that size ends as nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    // The fields point into buf, so they are copied before it goes. A null home becomes empty,
    // which effective_user_home reports as nullopt.
    return Entry{found->pw_name, found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace

std::optional<std::string> effective_user_name() {
  auto entry = effective_entry();
  if (!entry) return std::nullopt;
  return entry->name;
}

std::optional<std::filesystem::path> effective_user_home() {
  auto entry = effective_entry();
  if (!entry || entry->home.empty()) return std::nullopt;
  return std::filesystem::path(entry->home);
}

}  // namespace ostlink::sys
