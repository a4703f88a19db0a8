// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// How adding and removing an entry scale with the size of authorized_keys.
// Only a line that could hold the key is parsed with libssh; the rest are
// told apart by their text. The scan benchmarks write each file once and only
// read it afterwards: the added key is already there (no append) and the
// removed one never was (no rewrite). The pairing-window benchmark does what
// a window does: append the restricted line, then rewrite the file without it.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "credential/credential.hpp"
#include "keys/seed_key.hpp"
#include "protocol/base64.hpp"
#include "store/authorized_keys.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink {
namespace {

constexpr int kSizes[] = {100, 1000, 10000};
constexpr int kWindowSizes[] = {1, 100000};

// A valid Ed25519 line without deriving a key: the blob holds any 32 bytes.
std::string quick_key_line(uint32_t n) {
  std::vector<uint8_t> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  for (uint32_t i = 0; i < 32; ++i) blob.push_back(static_cast<uint8_t>((n >> (8 * (i % 4))) * 2654435761u + i));
  return fmt::format("ssh-ed25519 {} user{}@bench", protocol::base64_encode(blob, true), n);
}

std::string key_line(uint32_t n, std::string_view comment) {
  keys::Seed seed{};
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  auto line = keys::ed25519_public_line(seed, comment);
  if (!line) throw std::runtime_error(fmt::format("{}", line.error()));
  return *line;
}

// One file per size, each ending with `present`; every tenth line carries
// options, as the restricted lines of earlier pairings do.
struct KeyFiles {
  sys::TempDir dir;
  std::map<int, std::filesystem::path> paths;
  std::map<int, std::filesystem::path> window_paths;
  std::string present = key_line(1u << 30, "present@bench");
  std::string absent = key_line((1u << 30) + 1, "absent@bench");

  static const KeyFiles& get() {
    static const KeyFiles files;
    return files;
  }

 private:
  KeyFiles() : dir(make_dir()) {
    for (const int size : kSizes) {
      const auto path = dir.path() / fmt::format("authorized_keys_{}", size);
      std::ofstream out(path, std::ios::binary);
      for (int i = 0; i + 1 < size; ++i) {
        if (i % 10 == 0) out << "restrict,command=\"ostlink exchange --socket /tmp/s\" ";
        out << key_line(static_cast<uint32_t>(i), fmt::format("device-{}", i)) << '\n';
      }
      out << present << '\n';
      if (!out.flush()) throw std::runtime_error("could not write " + path.string());
      paths.emplace(size, path);
    }
    for (const int size : kWindowSizes) {
      const auto path = dir.path() / fmt::format("window_{}", size);
      std::ofstream out(path, std::ios::binary);
      for (int i = 0; i < size; ++i) {
        if (i % 10 == 0) out << "restrict,command=\"true\" ";
        out << quick_key_line(static_cast<uint32_t>(i)) << '\n';
      }
      if (!out.flush()) throw std::runtime_error("could not write " + path.string());
      window_paths.emplace(size, path);
    }
  }
  static sys::TempDir make_dir() {
    auto dir = sys::TempDir::create(std::filesystem::temp_directory_path(), "ostlink-bench-");
    if (!dir) throw std::runtime_error(dir.error().text());
    return std::move(*dir);
  }
};

// Stops the run with the error's text: a benchmark of a failing call measures
// nothing worth reading.
void fail(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const int size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

void BM_AddPresentKey(benchmark::State& state) {
  const auto& files = KeyFiles::get();
  const auto& path = files.paths.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto added = add_authorized_key(path, files.present);
    if (!added || !*added) {
      fail(state, added ? "the present key was appended" : added.error().text());
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}

void BM_RemoveAbsentKey(benchmark::State& state) {
  const auto& files = KeyFiles::get();
  const auto& path = files.paths.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    InstalledEntry entry(path, files.absent);
    const auto removed = entry.remove();
    if (!removed) {
      fail(state, removed.error().text());
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}

// One pairing window's work on the file: the restricted line goes in and out.
void BM_PairingWindowStore(benchmark::State& state) {
  const auto& files = KeyFiles::get();
  const auto& path = files.window_paths.at(static_cast<int>(state.range(0)));
  const std::string entry = "restrict,command=\"ostlink exchange --socket /tmp/s\" " + key_line(7, "ostlink-temporary");
  for (auto _ : state) {
    const auto added = add_authorized_key(path, entry);
    if (!added || *added) {
      fail(state, added ? "the restricted line was already there" : added.error().text());
      break;
    }
    InstalledEntry installed(path, entry);
    if (const auto removed = installed.remove(); !removed) {
      fail(state, removed.error().text());
      break;
    }
  }
}

BENCHMARK(BM_AddPresentKey)->Apply(sizes);
BENCHMARK(BM_PairingWindowStore)->Arg(1)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAbsentKey)->Apply(sizes);

}  // namespace
}  // namespace ostlink
