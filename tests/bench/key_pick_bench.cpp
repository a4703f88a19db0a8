// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What `remove` pays per line of a large file to find the lines of the key
// it was given: the quick pick by fingerprint that settles nearly every line,
// beside the full reading it spares them, and the comparison by key identity
// of the later passes.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "keys/key_line.hpp"
#include "keys/quick_key_pick.hpp"
#include "protocol/base64.hpp"
#include "store/key_list.hpp"

namespace ostlink {
namespace {

// Lines as a file of many devices holds them: every tenth with options.
std::vector<std::string> lines() {
  std::vector<std::string> out;
  for (uint32_t n = 0; n < 1000; ++n) {
    std::vector<uint8_t> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
    for (uint32_t i = 0; i < 32; ++i) blob.push_back(static_cast<uint8_t>((n + 1) * 2654435761u >> (i % 24)) ^ i);
    out.push_back(fmt::format("{}ssh-ed25519 {} user{}@bench", n % 10 == 0 ? "restrict,command=\"true\" " : "",
                              protocol::base64_encode(blob, true), n));
  }
  return out;
}

constexpr std::string_view kWanted = "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE";

void BM_QuickPickByFingerprint(benchmark::State& state) {
  const auto all = lines();
  const keys::QuickKeyPick pick({.fingerprint = *keys::parse_fingerprint(kWanted), .display_name = std::string(kWanted)});
  for (auto _ : state) {
    for (const auto& line : all) benchmark::DoNotOptimize(pick.may_hold(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}

void BM_FullReading(benchmark::State& state) {
  const auto all = lines();
  for (auto _ : state) {
    for (const auto& line : all) benchmark::DoNotOptimize(read_key_row(1, line, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}

void BM_IdentityMatch(benchmark::State& state) {
  const auto all = lines();
  const auto matcher = keys::IdentityMatcher::for_entry(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX");
  for (auto _ : state) {
    for (const auto& line : all) benchmark::DoNotOptimize(matcher->matches(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}

BENCHMARK(BM_QuickPickByFingerprint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullReading)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdentityMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostlink
