// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What learning sshd's view of the account adds to list, remove and serve:
// the whole of it as a run does it (the listener looked up in /proc, `sshd
// -V`, then `sshd -T`, or the file when -T cannot run), and its parts: the
// listener lookup and the reading of a Debian-sized configuration with its
// Include and Match blocks.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "sshd/account_view.hpp"
#include "sshd/config_eval.hpp"
#include "sys/account.hpp"
#include "sys/listening_program.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink {
namespace {

class Memory final : public sshd::ConfigReader {
 public:
  Result<std::string> read(const std::filesystem::path& path) override { return files.at(path.string()); }
  std::vector<std::filesystem::path> glob(const std::string&) override { return {"/etc/ssh/sshd_config.d/a.conf"}; }
  std::map<std::string, std::string> files;
};

std::string debian_like_config() {
  std::string text = "Include /etc/ssh/sshd_config.d/*.conf\n";
  for (int i = 0; i < 100; ++i) text += "#Commented default " + std::to_string(i) + " yes\n";
  text += "KbdInteractiveAuthentication no\nUsePAM yes\nX11Forwarding yes\nPrintMotd no\nAcceptEnv LANG LC_*\n"
          "Subsystem sftp /usr/lib/openssh/sftp-server\n"
          "Match Group sftp\n  ChrootDirectory %h\n  ForceCommand internal-sftp\n"
          "Match Address 10.0.0.0/8,192.168.0.0/16 User *,!root\n  PubkeyAcceptedAlgorithms -ssh-rsa*,ecdsa*\n";
  return text;
}

void BM_LearnAccountView(benchmark::State& state) {
  const auto user = sys::effective_user_name();
  if (!user) throw std::runtime_error("no account for this user");
  std::string source;
  for (auto _ : state) {
    auto view = sshd::learn_account_view(sshd::ViewRequest{*user, {}, {}, {}});
    if (!view) throw std::runtime_error(view.error().text());
    source = view->source;
    benchmark::DoNotOptimize(view);
  }
  state.SetLabel(source);
}

// A port nobody listens on costs one kernel query; one this very process
// listens on adds the look at each process's name and the listener's
// descriptors.
// As a normal user sshd -T cannot read the host keys: the run pays for the
// refusal and reads the file itself. A configuration whose host key is
// missing makes that path as root too.
void BM_LearnAccountViewFromFile(benchmark::State& state) {
  const auto user = sys::effective_user_name();
  auto dir = sys::TempDir::create(std::filesystem::temp_directory_path(), "ostlink-bench-");
  if (!user || !dir) throw std::runtime_error("no account or no temporary folder");
  const auto config = dir->path() / "sshd_config";
  std::ofstream(config) << "HostKey " << (dir->path() / "absent").string() << "\n" << debian_like_config();
  std::string source;
  for (auto _ : state) {
    auto view = sshd::learn_account_view(sshd::ViewRequest{*user, {}, config, {}});
    if (!view) throw std::runtime_error(view.error().text());
    source = view->source;
    benchmark::DoNotOptimize(view);
  }
  state.SetLabel(source == config.string() ? "the file" : source);
}

void BM_FindListener(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback");
  }
  const uint16_t port = state.range(0) ? ntohs(addr.sin_port) : 0;
  for (auto _ : state) benchmark::DoNotOptimize(sys::listening_program(port, "ostlink_bench"));
  ::close(fd);
}

void BM_ReadSshdConfig(benchmark::State& state) {
  Memory reader;
  reader.files["/etc/ssh/sshd_config"] = debian_like_config();
  reader.files["/etc/ssh/sshd_config.d/a.conf"] = "PasswordAuthentication no\nMatch User deploy\n  MaxAuthTries 2\n";
  const sshd::MatchFacts facts{"alice", {"alice", "users"}, "192.168.1.7", "192.168.1.7", "192.168.1.2", 22};
  for (auto _ : state) {
    auto got = sshd::evaluate_sshd_config("/etc/ssh/sshd_config", reader, facts, {9, 2});
    if (!got) throw std::runtime_error(got.error().text());
    benchmark::DoNotOptimize(got);
  }
}

}  // namespace

BENCHMARK(BM_LearnAccountView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LearnAccountViewFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindListener)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSshdConfig)->Unit(benchmark::kMicrosecond);

}  // namespace ostlink
