// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The parsers that take input from outside at its largest: the longest pairing
// code the decoder accepts, an enrollment line at the byte limit, and the
// public keys a device sends (Ed25519, and RSA-4096 as the longest common one).
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "protocol/bare_key.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages.hpp"

namespace ostlink::protocol {
namespace {

constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBN++iOoRq7gMfdkyhmaZZe/573PWnci6BtpB2ehEjTQ phone@ostrel";
constexpr std::string_view kRsa4096 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAACAQDAOuivxsPHwCgboqpYCZbHivEBuiwGg/ugs/o8MENHtsKzhCX+/6NP"
    "ti9+cgxmF5XMHSnwu0EcdJ/GDi3t5HnU7xQz3fUop1jBMGsQJ/kVXpiUAWX6TkO6WC7h02FwQ6kE+eLCNtp8DOYgEgiK"
    "X+prgNmCLDPxRx6UDztijQFz35UOMnbzR0RVYtjKQ3yt//2waUzVt5QCdw4aziDTtejCSOLNlkTg/FkbCzfVc/iYvVIX"
    "2ISYya+X1dG7uy7kwprOCexgbxwT1u/tTUkff4KNbPGTblkjmzl8AcVP+/JoexjOtVT6jvODLR4BRFWfUf3ExRrChzSQ"
    "ZdTe9P7gO35gCyUwfF7h6jl4cnmSU4cX6LfOsbhpPhsfee0J4iS5/ktbVsuYXwcrIFE47nlCcnhgrRhnVVHrR2b3RHv8"
    "6EYIzINBDwpeM0zrtyM14fljLhggQr8F0yCuuyLwomcQxEf4f/0WyTSwc9wj36WCl8/HsG8/bq/ScWohuIKR0a31rQUg"
    "TNDZJRR/8sSXe/mKsOnu8JdX3lLMX6Oqh9JlcfSy6hQujyIk8dyDoBokurt2NuxAVwgWQT71WWpaUuO2HNym8AhyNj9t"
    "mnJhdNivnQgyzqj28PSihcBOoJwlU3j8XUbJfTD77N2C4emQAgXcdvFqiFoUyZqmCgUOWZW1DcePlQ== laptop@exam"
    "ple";

void BM_DecodeLongestCode(benchmark::State& state) {
  // A 200-byte host name and a 38-byte user name fill the code to 465 characters.
  PairingEnvelope envelope{std::string(200, 'h'), 22, std::string(38, 'u'), {}, {}};
  envelope.temporary_private_key_seed.fill(0xa5);
  envelope.ssh_host_key_sha256.fill(0x5a);
  const auto code = encode_envelope(envelope);
  if (!code || code->size() != kMaxCodeLength) return state.SkipWithError("no 465-character code");
  for (auto _ : state) {
    auto decoded = decode_envelope(*code);
    if (!decoded) return state.SkipWithError("the longest code did not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code->size()));
}

void BM_ReadLongestRequest(benchmark::State& state) {
  // The device name takes whatever the key leaves of the 16,384 bytes.
  const std::string key(kEd25519);
  const size_t room = kMaxLineBytes - write_request({"", key}).size();
  std::string line = write_request({std::string(room, 'n'), key});
  if (line.size() != kMaxLineBytes) return state.SkipWithError("no 16,384-byte line");
  line.pop_back();  // the reader gets the line without its line feed
  for (auto _ : state) {
    auto request = read_request(line);
    if (!request) return state.SkipWithError("the longest request did not read");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMaxLineBytes));
}

void BM_ParseBareKey(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto key = parse_bare_public_key(line);
    if (!key) return state.SkipWithError("the key line did not parse");
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_DecodeLongestCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLongestRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseBareKey, ed25519, kEd25519)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseBareKey, rsa4096, kRsa4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostlink::protocol
