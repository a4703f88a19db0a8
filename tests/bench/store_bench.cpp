// How adding and removing an entry scale with the size of authorized_keys:
// both parse every line's key with libssh to compare key identities. Each file
// is written once and only read afterwards: the added key is already there (no
// append) and the removed one never was (no rewrite).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "authorized_keys.hpp"
#include "serve/credential.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink {
namespace {

constexpr int kSizes[] = {100, 1000, 10000};

std::string key_line(uint32_t n, std::string_view comment) {
  serve::Seed seed{};
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  auto line = serve::ed25519_public_line(seed, comment);
  if (!line) throw std::runtime_error(fmt::format("{}", line.error()));
  return *line;
}

// One file per size, each ending with `present`; every tenth line carries
// options, as the restricted lines of earlier pairings do.
struct KeyFiles {
  sys::TempDir dir;
  std::map<int, std::filesystem::path> paths;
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

BENCHMARK(BM_AddPresentKey)->Apply(sizes);
BENCHMARK(BM_RemoveAbsentKey)->Apply(sizes);

}  // namespace
}  // namespace ostlink
