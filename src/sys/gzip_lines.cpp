// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/gzip_lines.hpp"

#include <zlib.h>

#include "sys/fd.hpp"

namespace ostlink::sys {

// Unpacks gzip data from a descriptor it does not close and hands it out as lines. next() searches
// out_ for a line feed from begin_ on, and calls inflate_more() for up to one more chunk when
// there is none. Input zlib has not used yet stays in in_ between calls, so that buffer is
// refilled only once it is used up.
struct GzipLines::Stream {
  z_stream z{};
  bool ok = false;
  // Adding 16 to the 15 window bits makes zlib accept the gzip wrapper only.
  Stream() { ok = inflateInit2(&z, 15 + 16) == Z_OK; }
  ~Stream() {
    if (ok) inflateEnd(&z);
  }
};

namespace {
constexpr size_t kChunk = 64 * 1024;
IoError damaged() { return IoError::custom("the gzip data is damaged"); }
}  // namespace

GzipLines::GzipLines(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {}
GzipLines::GzipLines(GzipLines&&) noexcept = default;
GzipLines::~GzipLines() = default;

// False when no more output can come.
std::expected<bool, IoError> GzipLines::inflate_more() {
  if (!stream_->ok) return std::unexpected(IoError::custom("cannot start to unpack gzip data"));
  z_stream& z = stream_->z;
  if (z.avail_in == 0 && !input_done_) {
    in_.resize(kChunk);
    auto n = read_some(fd_, in_);
    if (!n) return std::unexpected(n.error());
    in_.resize(*n);
    input_done_ = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(in_.data());
    z.avail_in = static_cast<uInt>(in_.size());
  }
  if (z.avail_in == 0 && input_done_) {
    // Ended in the middle of a member: the file was cut off.
    if (z.total_in > 0) return std::unexpected(damaged());
    // Nothing was consumed since the last member ended, so this is a normal end; an empty file
    // also gets here and yields no lines.
    return false;
  }
  const size_t had = out_.size();
  out_.resize(had + kChunk);
  z.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
  z.avail_out = static_cast<uInt>(kChunk);
  const int r = inflate(&z, Z_NO_FLUSH);
  // Cuts off the unwritten tail: with 1000 bytes inflated, avail_out is 64536 and out_ ends at had
  // + 1000.
  out_.resize(had + kChunk - z.avail_out);
  if (r == Z_STREAM_END) {
    // Another member may follow; trailing zeros some tools pad with end it.
    inflateReset(&z);
    z.total_in = 0;
    if (z.avail_in > 0 && static_cast<unsigned char>(*z.next_in) != 0x1f) {
      z.avail_in = 0;
      input_done_ = true;
    }
    return true;
  }
  if (r == Z_BUF_ERROR && z.avail_in == 0) return true;  // needs more input
  if (r != Z_OK) return std::unexpected(damaged());
  return true;
}

std::expected<std::optional<std::string_view>, IoError> GzipLines::next() {
  for (;;) {
    const size_t newline = out_.find('\n', begin_);
    if (newline != std::string::npos) {
      const size_t start = begin_;
      begin_ = newline + 1;
      // This line feed ends the overlong line; what precedes it is only its tail.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      return std::string_view(out_).substr(start, newline - start);
    }
    if (output_done_) {
      if (begin_ == out_.size() || skipping_) return std::nullopt;
      const size_t start = begin_;
      begin_ = out_.size();
      return std::string_view(out_).substr(start);
    }
    // Drops what was already handed out, which invalidates the view returned before.
    out_.erase(0, begin_);
    begin_ = 0;
    if (out_.size() > kLongestLine) {
      skipping_ = true;
      out_.clear();
    }
    auto more = inflate_more();
    if (!more) return std::unexpected(more.error());
    output_done_ = !*more;
  }
}

}  // namespace ostlink::sys
