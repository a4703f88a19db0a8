// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Journal entries with any field values, as the journal hands them out,
// judged and fed to the search: nothing may crash, an entry a non-root
// process wrote never counts, and a login is found only from an entry that
// counts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sshlog/collector.hpp"
#include "sshlog/sources.hpp"

namespace {

// Fields separated by NUL bytes: message, identifier, comm, uid, pid,
// machine id; then more entries.
std::vector<ostlink::sys::JournalEntry> entries(std::string_view input) {
  std::vector<std::string_view> fields;
  while (!input.empty()) {
    const size_t end = std::min(input.find('\0'), input.size());
    fields.push_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  std::vector<ostlink::sys::JournalEntry> out;
  for (size_t i = 0; i + 6 <= fields.size(); i += 6) {
    ostlink::sys::JournalEntry e;
    e.realtime_usec = 1798000000000000 - i * 1000000;
    e.message = fields[i];
    e.identifier = fields[i + 1];
    e.comm = fields[i + 2];
    e.uid = fields[i + 3];
    e.pid = fields[i + 4];
    e.machine_id = fields[i + 5];
    out.push_back(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const ostlink::sshlog::Trust trust{"vm", "3d1219c7c4c5404aaa1f6d2a48adfda4"};
  ostlink::sshlog::Collector all("alice", {"SHA256:A", "SHA256:B"});
  bool any_trusted = false;
  for (const auto& e : entries(input)) {
    const bool trusted = ostlink::sshlog::trusted_entry(e, trust);
    if (trusted && e.uid != "0") std::abort();
    any_trusted = any_trusted || trusted;
    if (trusted) all.backward(static_cast<int64_t>(e.realtime_usec / 1000000), e.pid, e.message);
  }
  if (!any_trusted && !all.take().empty()) std::abort();
  return 0;
}
