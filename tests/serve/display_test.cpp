// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include "serve/display.hpp"
#include "serve/qr_symbol.hpp"
#include "sys/fd.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink::serve {
namespace {

// A pairing code's characters are all in the QR alphanumeric set.
std::string code_of_length(size_t n) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  std::string code = "OL4:";
  for (size_t i = 0; code.size() < n; ++i) code += kAlphabet[(i * 7) % kAlphabet.size()];
  return code;
}

// The rendered text split into lines of code points (" ", "▀", "▄", "█").
std::vector<std::vector<std::string>> cells_of(std::string_view text) {
  std::vector<std::vector<std::string>> lines(1);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      lines.emplace_back();
      ++i;
    } else if (text[i] == ' ') {
      lines.back().push_back(" ");
      ++i;
    } else {
      lines.back().emplace_back(text.substr(i, 3));
      i += 3;
    }
  }
  return lines;
}

// Back from half blocks to module rows, so a decoder can read what the user
// would see.
std::vector<std::vector<bool>> modules_of(std::string_view text) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : cells_of(text)) {
    std::vector<bool> upper, lower;
    for (const auto& cell : line) {
      upper.push_back(cell == "\u2580" || cell == "\u2588");
      lower.push_back(cell == "\u2584" || cell == "\u2588");
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

std::string error_text(const auto& result) {
  return result.has_value() ? "<no error>" : result.error().text();
}

sys::TempDir make_temp_dir() {
  auto dir = sys::TempDir::create(std::filesystem::temp_directory_path(), "ostlink-display-");
  if (!dir) std::abort();
  return std::move(*dir);
}

// Level L exactly: qrcodegen raises the level when it fits by default, which
// makes a denser symbol than the phone expects. 80 alphanumeric characters
// need version 4 at L (version 3 holds 77), where M would also fit.
TEST(QrSymbol, LevelLowAtSmallestVersion) {
  const auto symbol = encode_qr(code_of_length(80));
  ASSERT_TRUE(symbol.has_value()) << error_text(symbol);
  EXPECT_EQ(symbol->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::LOW);
  EXPECT_EQ(symbol->getVersion(), 4);  // byte mode would need version 5
  EXPECT_EQ(encode_qr(code_of_length(77)).value().getVersion(), 3);
}

// The shape the terminal shows: quiet zone all round, two rows per line, odd
// grid closed with a light row.
TEST(QrSymbol, HalfBlockLayout) {
  for (size_t length : {10, 77, 80, 130}) {
    SCOPED_TRACE(length);
    const auto symbol = encode_qr(code_of_length(length)).value();
    const size_t n = static_cast<size_t>(symbol.getSize());
    const auto text = render_qr(code_of_length(length)).value();
    EXPECT_FALSE(text.ends_with('\n'));
    const auto lines = cells_of(text);
    ASSERT_EQ(lines.size(), (n + 9) / 2);
    for (const auto& line : lines) EXPECT_EQ(line.size(), n + 8);
    const std::vector<std::string> blank(n + 8, " ");
    EXPECT_EQ(lines[0], blank);
    EXPECT_EQ(lines[1], blank);
    EXPECT_EQ(lines[lines.size() - 2], blank);
    EXPECT_EQ(lines.back(), blank);
    // Each module drawn where it is: compare with the symbol itself.
    const auto rows = modules_of(text);
    for (size_t y = 0; y < n; ++y) {
      for (size_t x = 0; x < n; ++x) {
        ASSERT_EQ(rows[y + 4][x + 4], symbol.getModule(static_cast<int>(x), static_cast<int>(y)))
            << x << "," << y;
      }
    }
  }
}

// An independent decoder reads the drawn symbol back to exactly the code.
TEST(QrSymbol, ZbarReadsRenderedText) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg missing";
  const std::string code = "OL4:" + code_of_length(120).substr(4);
  const auto rows = modules_of(render_qr(code).value());
  constexpr size_t kScale = 6;
  const auto dir = make_temp_dir();
  const auto image = dir.path() / "symbol.pbm";
  {
    std::ofstream pbm(image);
    pbm << "P1\n" << rows[0].size() * kScale << " " << rows.size() * kScale << "\n";
    for (const auto& row : rows) {
      for (size_t sy = 0; sy < kScale; ++sy) {
        for (bool dark : row) {
          for (size_t sx = 0; sx < kScale; ++sx) pbm << (dark ? "1 " : "0 ");
        }
        pbm << "\n";
      }
    }
  }
  const auto out = dir.path() / "decoded.txt";
  const std::string command =
      "zbarimg --raw -q '" + image.string() + "' > '" + out.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::stringstream decoded;
  decoded << in.rdbuf();
  EXPECT_EQ(decoded.str(), code + "\n");
}

// Captures standard output of show_pairing through a pipe.
struct Screen {
  Screen() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_end = sys::Fd(fds[0]);
    write_end = sys::Fd(fds[1]);
  }
  sys::Console console() const { return sys::Console{-1, write_end.get(), -1}; }
  std::string text() {
    write_end.reset();
    return sys::read_all(read_end.get()).value_or("<read failed>");
  }
  sys::Fd read_end, write_end;
};

PairingDisplay sample(bool print_code) {
  return {{"Tailscale", "utun4", "fd7a:115c::1"}, "alice", "fd7a:115c::1", 22, 1'700'000'120,
          code_of_length(90), print_code};
}

// The screen a user reads, byte for byte, with and without --print-code.
TEST(ShowPairing, WritesExactScreen) {
  const std::string qr = render_qr(code_of_length(90)).value();
  const std::string head =
      "\nOstlink\n\n"
      "Endpoint: Tailscale (utun4, fd7a:115c::1)\n"
      "SSH:     alice@fd7a:115c::1:22\n";
  const std::string tail = qr + "\nScan with Ostrel. Press Ctrl-C to cancel.\n";
  const WallClock clock = [] { return Result<uint64_t>(1'700'000'000); };
  const WallClock late = [] { return Result<uint64_t>(1'700'000'500); };
  const struct { const char* why; bool print_code; WallClock now; std::string screen; } cases[] = {
      {"QR only", false, clock, head + "Expires: 120 seconds\n\n" + tail},
      {"with --print-code", true, clock,
       head + "Expires: 120 seconds\n\n" + tail + "\n" + code_of_length(90) + "\n"},
      {"past expiry shows 0", false, late, head + "Expires: 0 seconds\n\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Screen screen;
    ASSERT_TRUE(show_pairing(screen.console(), sample(c.print_code), c.now).has_value());
    EXPECT_EQ(screen.text(), c.screen);
  }
}

// The clock is read after the first lines; those stay, nothing else follows.
// A code too long for any symbol fails before anything is written.
TEST(ShowPairing, ErrorsStopTheScreen) {
  Screen clock_screen;
  const WallClock broken = []() -> Result<uint64_t> {
    return message_error("system clock is before the Unix epoch");
  };
  EXPECT_EQ(error_text(show_pairing(clock_screen.console(), sample(false), broken)),
            "system clock is before the Unix epoch");
  EXPECT_EQ(clock_screen.text(),
            "\nOstlink\n\nEndpoint: Tailscale (utun4, fd7a:115c::1)\nSSH:     alice@fd7a:115c::1:22\n");

  Screen long_screen;
  auto too_long = sample(true);
  too_long.code = code_of_length(5000);
  const auto got = show_pairing(long_screen.console(), too_long);
  EXPECT_TRUE(error_text(got).starts_with("could not encode pairing QR: ")) << error_text(got);
  EXPECT_GT(error_text(got).size(), std::string_view("could not encode pairing QR: ").size());
  EXPECT_EQ(long_screen.text(), "");
}

// The code file carries a live credential: new, owner-only, never replacing
// or writing through something already there.
TEST(CodeFile, CreatesNewOwnerOnlyFile) {
  const auto dir = make_temp_dir();
  const auto path = dir.path() / "code.txt";
  ASSERT_TRUE(write_code_file(path, "OL4:ABC").has_value());
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "OL4:ABC\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto again = write_code_file(path, "OL4:XYZ");
  EXPECT_EQ(error_text(again), "cannot write " + path.string() + ": File exists (os error 17)");
  std::ifstream reread(path, std::ios::binary);
  std::stringstream unchanged;
  unchanged << reread.rdbuf();
  EXPECT_EQ(unchanged.str(), "OL4:ABC\n");

  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(dir.path() / "target", link);
  EXPECT_FALSE(write_code_file(link, "OL4:ABC").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

// A code file that cannot be written whole is not left behind half-written.
TEST(CodeFile, FailedWriteLeavesNoFile) {
  const auto dir = make_temp_dir();
  const auto path = dir.path() / "code.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Past the limit, write() fails with EFBIG instead of killing the child.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const auto written = write_code_file(path, "OL4:ABCDEFGH");
    ::_exit(!written && error_text(written) == "cannot write " + path.string() + ": File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ostlink::serve
