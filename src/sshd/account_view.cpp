// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/account_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "sshd/config_eval.hpp"
#include "sshd/pubkey_algorithms.hpp"
#include "sshd/sshd_program.hpp"
#include "sshd/sshd_test_output.hpp"
#include "sshd/view_from_settings.hpp"
#include "sys/fd.hpp"
#include "sys/path_glob.hpp"
#include "sys/user_groups.hpp"

namespace ostlink::sshd {
namespace {

constexpr std::string_view kSystemConfig = "/etc/ssh/sshd_config";

// Reads configuration files as sshd would find them: regular files only (a
// FIFO planted as an Include must not block us), each once.
class FileReader final : public ConfigReader {
 public:
  Result<std::string> read(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(sys::IoError::last().about("cannot read " + path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return message_error(path.string() + " is not a regular file");
    }
    auto text = sys::read_all(fd);
    ::close(fd);
    if (!text) return std::unexpected(text.error().about("cannot read " + path.string()));
    return std::move(*text);
  }
  std::vector<std::filesystem::path> glob(const std::string& pattern) override { return sys::glob_paths(pattern); }
};

struct Session {
  std::string client, server;
  uint16_t server_port = 0;
};

// SSH_CONNECTION: "client-address client-port server-address server-port".
std::optional<Session> parse_session(std::string_view text) {
  std::vector<std::string> f;
  for (size_t at = 0; at < text.size() && f.size() < 5;) {
    const size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.size(), text.find(' ', start));
    f.emplace_back(text.substr(start, end - start));
    at = end;
  }
  if (f.size() != 4 || f[3].empty() || f[3].size() > 5 || f[3].find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(f[3]);
  if (port < 1 || port > 65535) return std::nullopt;
  return Session{f[0], f[2], static_cast<uint16_t>(port)};
}

std::optional<uint16_t> port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The port a ListenAddress names itself ("[::1]:2222", "127.0.0.1:2222").
std::optional<uint16_t> listen_port(std::string text) {
  const auto space = text.find(' ');  // "addr rdomain name"
  if (space != std::string::npos) text.resize(space);
  size_t colon = std::string::npos;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    colon = text.find(':');
  }
  if (colon == std::string::npos) return std::nullopt;
  return port_of(text.substr(colon + 1));
}

// Where a local query reaches sshd: its first specific listening address
// ("[::1]:2222", "127.0.0.1", "0.0.0.0"), loopback for a wildcard one.
std::string query_host(const std::vector<std::string>& listen) {
  if (listen.empty()) return "127.0.0.1";
  std::string host = listen.front();
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.resize(host.find(':'));
  }
  const auto space = host.find(' ');  // "addr rdomain name"
  if (space != std::string::npos) host.resize(space);
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

AccountView default_account_view(std::string account, std::filesystem::path home, keys::SshdRelease release) {
  AccountView view;
  view.account = std::move(account);
  view.home = std::move(home);
  // sshd's built-in AuthorizedKeysFile, in every release.
  view.files = {view.home / ".ssh/authorized_keys", view.home / ".ssh/authorized_keys2"};
  view.rules.release = release;
  if (release.known()) view.rules.accepted_algorithms = default_pubkey_algorithms(release);
  if (release.known() && !release.at_least(9, 1)) view.rules.required_rsa_size = 0;
  view.pubkey_auth_options = "none";
  view.source = "the built-in defaults of " + release.text();
  view.source_kind = AccountView::Source::Defaults;
  return view;
}

namespace {

// The connection the view is for, and where a local key query reaches sshd.
struct Aim {
  MatchFacts facts;
  std::string host;
};

// Without a session or --ssh-port, the port the configuration names, read
// with the newest grammar: which sshd it is (and so its release) depends on
// the port. A port named on the command line wins over the session's: it
// names another sshd on purpose (a private one, the one a phone will reach).
Aim aim_at(const ViewRequest& request, const sys::AccountEntry& user, const std::filesystem::path& config,
           FileReader& reader) {
  const auto session = request.ssh_connection ? parse_session(*request.ssh_connection) : std::nullopt;
  Aim aim{MatchFacts{user.name, sys::group_names(user), "", "", "", 22}, ""};
  std::vector<std::string> listen;
  if (auto early = evaluate_sshd_config(config, reader, aim.facts, {})) {
    listen = early->settings.listen_addresses;
    if (!early->settings.ports.empty()) {
      if (auto p = port_of(early->settings.ports.front())) aim.facts.local_port = *p;
    } else if (auto p = listen.empty() ? std::nullopt : listen_port(listen.front())) {
      aim.facts.local_port = *p;  // "ListenAddress 127.0.0.1:2222" without a Port line
    }
  }
  const bool on_session_port = session && (!request.port || *request.port == session->server_port);
  if (session) aim.facts.local_port = session->server_port;
  if (request.port) aim.facts.local_port = *request.port;
  aim.host = on_session_port ? session->server : query_host(listen);
  aim.facts.address = on_session_port ? session->client : aim.host;
  aim.facts.host = aim.facts.address;  // UseDNS no: sshd matches Host against the address text
  aim.facts.local_address = aim.host;
  return aim;
}

}  // namespace

Result<AccountView> learn_account_view(const ViewRequest& request) {
  const auto found = sys::look_up_account(request.account);
  if (!found) return std::unexpected(found.error().about("cannot read the user database"));
  if (!*found) return message_error("no account named " + request.account + " in the user database");
  const sys::AccountEntry& account = **found;
  std::filesystem::path config = request.config.value_or(std::filesystem::path(kSystemConfig));
  FileReader reader;
  std::vector<std::string> warnings;
  const Aim aim = aim_at(request, account, config, reader);
  const MatchFacts& facts = aim.facts;

  auto program = find_sshd_program(facts.local_port);
  if (program && program->refused_listener) {
    warnings.push_back(fmt::format("{} listens on port {} but is not run here: another user could have put it there",
                                   program->refused_listener->string(), facts.local_port));
    if (program->path.empty()) program.reset();
  }
  // The sshd on the port reads the file it was started with, and its -o.
  std::vector<std::string> options;
  if (program && program->serves_port) {
    if (!request.config && program->command_line.config) config = *program->command_line.config;
    options = program->command_line.options;
  }
  // sshd -V and sshd -T side by side: each is a few milliseconds of sshd
  // starting up, and neither needs the other's answer.
  std::future<std::optional<keys::SshdRelease>> asked;
  if (program) {
    const auto path = program->path;
    try {
      asked = std::async(std::launch::async, [path] { return ask_release(path); });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other, then.
      asked = std::async(std::launch::deferred, [path] { return ask_release(path); });
    }
  }
  auto tested = program && account.name.find(',') == std::string::npos
                    ? ask_test_output(program->path, config, options, facts)
                    : message_error("no sshd to ask");
  keys::SshdRelease release;
  if (program) {
    if (auto r = asked.get()) release = *r;
    else warnings.push_back(program->path.string() + " -V names no OpenSSH release; its settings are read cautiously");
  } else {
    warnings.push_back("no sshd binary found to ask; its release is not known");
  }

  // Best first: sshd's own -T, then our reading of the file, then the
  // release's defaults.
  AccountView view;
  const auto glob = [&](const std::string& pattern) { return reader.glob(pattern); };
  auto evaluated = evaluate_sshd_config(config, reader, facts, release, options);
  if (tested) {
    auto settings = parse_sshd_test_output(*tested);
    // sshd -T joins AuthorizedKeysFile names with spaces; where our reading
    // of the file says the same, its names keep the spaces inside them.
    const auto told = settings.values.find("authorizedkeysfile");
    const auto read = evaluated ? evaluated->settings.values.find("authorizedkeysfile") : settings.values.end();
    if (evaluated && told != settings.values.end() && read != evaluated->settings.values.end() &&
        joined(read->second) == joined(told->second) && read->second.size() < told->second.size()) {
      told->second = read->second;
    }
    view = view_from_settings(settings, account, release, glob);
    view.source = "sshd -T of " + program->path.string();
    view.source_kind = AccountView::Source::SshdTest;
  } else if (evaluated) {
    // As root sshd -T should answer; when it does not, the file may not be
    // what the running sshd holds either.
    if (program && ::geteuid() == 0) {
      warnings.push_back(tested.error().text() + "; read " + config.string() + " instead");
    }
    view = view_from_settings(evaluated->settings, account, release, glob);
    view.warnings.insert(view.warnings.begin(), evaluated->warnings.begin(), evaluated->warnings.end());
    view.source = config.string();
    view.source_kind = AccountView::Source::ConfigFile;
  } else {
    view = default_account_view(account.name, account.home, release);
    warnings.push_back(fmt::format("{}; taking {}", evaluated.error().text(), view.source));
  }
  if (evaluated && evaluated->matches_host && view.rules.use_dns) {
    warnings.push_back("with UseDNS yes sshd judges Match Host by the client's name; it was judged here by the "
                       "address " + facts.address);
  }
  view.warnings.insert(view.warnings.end(), warnings.begin(), warnings.end());
  view.rules.release = release;
  view.host = aim.host;
  view.port = facts.local_port;
  view.config = config;
  if (program) view.sshd = program->path;
  return view;
}

}  // namespace ostlink::sshd
