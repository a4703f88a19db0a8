// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The lines a removal takes out of one file: shown to the person first, and
// told again under the lock by a digest, so the lines removed are the lines
// shown.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/selector.hpp"
#include "keys/fingerprint.hpp"
#include "sys/console.hpp"
#include "sys/ssh.hpp"

#include <openssl/evp.h>

namespace ostlink {

struct KeyRow;

// What a removal takes out, told without keeping it: the lines, in order,
// folded into one digest.
// A context that could not be made (out of memory) digests nothing, and a
// digest of nothing matches no set of lines shown: the removal is refused.
class LineDigest {
 public:
  LineDigest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view line) {
    const uint64_t size = line.size();
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), &size, sizeof size) == 1 &&
          EVP_DigestUpdate(ctx_.get(), line.data(), line.size()) == 1;
    ++count_;
  }
  std::optional<keys::Digest> finish() {
    keys::Digest d;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), nullptr) != 1) return std::nullopt;
    ok_ = false;
    return d;
  }
  size_t count() const { return count_; }

 private:
  sys::EvpMdCtx ctx_;
  bool ok_ = false;
  size_t count_ = 0;
};

// A removed key as the audit trail names it: each key once with each name it
// was recorded under (a key without a record by its first comment), however
// many of its lines go. At most so many are kept, so that a file of lines
// that each name the key another way costs no memory or time per line.
struct LoggedKey {
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> recorded_name;
  std::string comment;
  bool same_entry(const LoggedKey& other) const {
    return fingerprint == other.fingerprint && recorded_name == other.recorded_name;
  }
};
constexpr size_t kMostLoggedKeys = 64;

struct Shown {
  size_t lines = 0;  // how many lines of the chosen keys the file holds
  std::optional<keys::Digest> digest;
  std::vector<LoggedKey> keys;
};

// Shows every line of the chosen keys in `path`, also copies under other
// options, comments or spellings: those go too, and the user should see them
// first. `heading` comes first, and only when a line is shown.
// A note under a row shown (its last use).
using RowNote = std::function<std::string(const KeyRow&, size_t indent)>;

Result<Shown> show_doomed(const std::filesystem::path& path, uint64_t now, const ChosenKeys& chosen,
                          const sys::Console& console, std::string_view heading, const RowNote& note = {});

}  // namespace ostlink
