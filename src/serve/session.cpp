// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/session.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <pthread.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/audit.hpp"
#include "credential/credential.hpp"
#include "credential/expiry_time.hpp"
#include "credential/run_dir.hpp"
#include "credential/sweep.hpp"
#include "protocol/envelope.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "serve/display.hpp"
#include "serve/endpoint/endpoint.hpp"
#include "serve/enrol_limits.hpp"
#include "keys/sshd_release.hpp"
#include "sshd/account_view.hpp"
#include "sshd/expiry_zone.hpp"
#include "sshd/host_key.hpp"
#include "sshd/acting_account.hpp"
#include "sshd/preflight.hpp"
#include "serve/enrollment_wait.hpp"
#include "serve/qr_symbol.hpp"
#include "store/authorized_keys.hpp"
#include "store/removable.hpp"
#include "store/strict_modes.hpp"
#include "sys/account.hpp"
#include "sys/cancellable_answer.hpp"
#include "sys/asio_error.hpp"
#include "sys/peer_cred.hpp"
#include "sys/temp_dir.hpp"
#include "sys/terminal.hpp"

namespace ostlink::serve {

using sys::io_error;

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

Result<void> expired() { return message_error("pairing code expired"); }

Result<uint16_t> choose_port(const ServeArgs& args, const sys::Console& console,
                             const std::optional<SessionEndpoint>& session) {
  if (args.ssh_port) return check_ssh_port(*args.ssh_port);
  if (args.advertise_host || args.public_ip) return uint16_t{22};
  return ask_ssh_port(console, session ? session->port : uint16_t{22});
}

Result<void> listen_on(Acceptor& acceptor, const std::filesystem::path& path) {
  Acceptor::endpoint_type endpoint;
  try {
    endpoint = Acceptor::endpoint_type(path.string());
  } catch (const asio::system_error& e) {  // the path does not fit a socket address
    return std::unexpected(io_error(e.code()));
  }
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec).about("cannot listen on " + path.string()));
  return {};
}

Result<std::string> make_restricted_entry(const credential::TemporaryKey& key, std::string_view command,
                                         std::string_view expiry_time) {
  auto public_line = credential::ed25519_public_line(key.seed, credential::kTemporaryKeyComment);
  if (!public_line) return std::unexpected(public_line.error());
  return credential::restricted_entry(*public_line, command, expiry_time);
}

// The end of the pairing window on both clocks, read at one moment: the
// session waits on the monotonic one, sshd judges the line by the wall clock.
struct WindowEnd {
  Clock::time_point deadline;
  int64_t now_unix;      // when the window was timed
  int64_t unix_seconds;  // its end, rounded up, so sshd never ends it early
};

Result<WindowEnd> window_end(uint64_t ttl) {
  const auto wall = std::chrono::system_clock::now();
  const auto deadline = Clock::now() + std::chrono::seconds(ttl);
  const auto now = std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
  if (now < 0) return message_error("system clock is before the Unix epoch");
  const auto end = std::chrono::ceil<std::chrono::seconds>((wall + std::chrono::seconds(ttl)).time_since_epoch());
  return WindowEnd{deadline, static_cast<int64_t>(now), static_cast<int64_t>(end.count())};
}

// The rules of the sshd the phone logs in to: whether it looks clients up by
// name (UseDNS, which decides whether a host name in --from can match), and
// what it admits a key through when "already present" is asked. Without a
// view, a release not known: judged cautiously.
keys::SshdRules server_rules(const std::string& account, uint16_t port, const Environment& env) {
  auto view = sshd::learn_account_view({account, port, std::nullopt, env.ssh_connection_value});
  return view ? view->rules : keys::SshdRules{};
}

// A signal that came while the run was busy elsewhere, or 0. Only a signal
// already waiting completes at once; otherwise the timer's immediate expiry
// cancels the wait, and a signal delivered meanwhile still counts.
asio::awaitable<int> held_signal(asio::signal_set& signals) {
  asio::steady_timer now(co_await asio::this_coro::executor, Clock::now());
  auto [order, signal_ec, signal_number, timer_ec] =
      co_await asio::experimental::make_parallel_group(signals.async_wait(asio::experimental::deferred),
                                                       now.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  co_return signal_ec ? 0 : signal_number;
}

// The window itself, once the credential is live: show it, wait, and take the
// credential out again. Returns the signal to end by (0 for none).
asio::awaitable<Result<int>> run_window(Acceptor& acceptor, asio::signal_set& signals, credential::RunDir& dir,
                                        InstalledEntry& installed, const ServeArgs& args,
                                        const PairingDisplay& display, EnrollmentContext& context) {
  context.audit.window_opened(installed.path(), static_cast<int64_t>(display.expiry_unix));
  auto failed = [&](const AppError& e) {
    context.audit.window_failed(installed.path(), e.text());
    return std::unexpected(e);
  };
  if (args.code_output) {
    if (auto w = write_code_file(*args.code_output, display.code); !w) co_return failed(w.error());
  }
  // Drawn at the terminal's size of the moment: the user may have resized
  // the window while answering the menus, or resize it now to make the
  // symbol fit. Not a terminal: nothing to fit.
  const auto draw = [&]() -> Result<void> {
    PairingDisplay shown = display;
    if (auto size = sys::terminal_size(context.console.out)) shown.terminal = *size;
    return show_pairing(context.console, shown);
  };
  // Watched before the first drawing, so a resize right after it is not lost.
  asio::signal_set resized(co_await asio::this_coro::executor);
  asio::error_code watch_ec;
  resized.add(SIGWINCH, watch_ec);  // without it the display is simply not redrawn
  if (auto s = draw(); !s) co_return failed(s.error());
  const std::function<void()> redraw = [&] {
    if (sys::is_terminal(context.console.out)) (void)draw();
  };

  auto ended = co_await wait_for_enrollment(acceptor, signals, resized, context, redraw);
  if (!ended) co_return failed(ended.error());  // only the release runs
  // A removal that fails here is tried once more when `installed` is
  // released, which warns with the reason if that fails too: one warning for
  // a line really left behind, none for one a retry took out.
  (void)installed.remove();
  dir.remove();
  context.audit.window_ended(installed.path(), how_it_ended(*ended));
  if (ended->kind == LoopEnd::Kind::Expired) co_return std::unexpected(expired().error());
  co_return ended->signal;
}

asio::awaitable<Result<int>> serve_session(Runtime runtime, const ServeArgs& args, const Environment& env) {
  const sys::Console console{};
  if (args.ttl < 1 || args.ttl > 600) co_return message_error("--ttl must be between 1 and 600 seconds");
  // root acting for an account becomes it for good before anything is
  // read, written or asked for (a menu, curl), so the account's files are handled as sshd sees them.
  auto acting = sshd::choose_account(args.user);
  if (!acting) co_return std::unexpected(acting.error());
  if (auto a = sshd::act_as(*acting); !a) co_return std::unexpected(a.error());
  if (args.authorized_keys && !acting->by) {
    if (auto c = sshd::check_not_foreign(*args.authorized_keys); !c) co_return std::unexpected(c.error());
  }
  if (!args.yes && !sys::is_terminal(console.in)) {
    co_return message_error(env.ssh_connection
                                ? "pairing approval requires a terminal; run ostlink interactively (over SSH, "
                                  "connect with ssh -t)"
                                : "pairing approval requires a terminal; run ostlink interactively");
  }
  const auto session = session_endpoint(env.ssh_connection_value);
  if (args.public_ip && args.advertise_host) co_return message_error("--public-ip cannot be used with --advertise-host");
  auto endpoint = args.public_ip ? public_endpoint() : select_endpoint(args.advertise_host, console, session);
  auto port = endpoint ? choose_port(args, console, session) : Result<uint16_t>(std::unexpected(endpoint.error()));
  if (!port && port.error().get<AppError::EndOfInput>()) {
    // End of input at a prompt ends the run as a cancel: nothing was written.
    (void)console.write_out("\nPairing cancelled.\n");
    co_return 0;
  }
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (!port) co_return std::unexpected(port.error());
  // The account is who this process is (after `su` without "-", USER still
  // names the one before): its authorized_keys is the one written, so it is
  // the one the phone must log in as.
  auto database_name = sys::look_up_effective_user_name();
  if (!database_name) co_return std::unexpected(database_name.error().about("cannot read the user database"));
  auto local = local_account(acting->by ? std::optional<std::string>() : env.user, *database_name, ::geteuid());
  if (!local) co_return std::unexpected(local.error());
  if (local->warning) (void)console.write_err(*local->warning);
  const std::string& user = local->name;
  const std::string account = args.ssh_user.value_or(user);
  if (account != user) co_return message_error(fmt::format("--ssh-user must be the current local user ({})", user));
  const auto trail = audit::AuditLog::system(acting->audit_name());
  auto rules = server_rules(account, *port, env);
  auto limits = asked_limits(args.valid_for, args.from, args.restrict, rules.use_dns);
  if (!limits) co_return std::unexpected(limits.error());
  std::optional<std::string> given;
  if (args.ssh_fingerprint) {
    auto checked = sshd::check_fingerprint_override(*args.ssh_fingerprint);
    if (!checked) co_return std::unexpected(checked.error());
    given = std::move(*checked);
  }
  // What this machine alone can tell is wrong is told before sshd is
  // contacted: no warning about sshd comes before an error that ends the run.
  auto authorized_keys = args.authorized_keys ? Result<std::filesystem::path>(*args.authorized_keys)
                         : acting->by         ? Result<std::filesystem::path>(acting->home / ".ssh/authorized_keys")
                                              : default_authorized_keys_path(env.home);
  if (!authorized_keys) co_return std::unexpected(authorized_keys.error());
  if (auto c = check_sshd_would_read(*authorized_keys, !args.authorized_keys, console); !c) {
    co_return std::unexpected(c.error());
  }
  if (auto r = check_line_removable(*authorized_keys); !r) co_return std::unexpected(r.error());
  if (args.code_output) {
    if (auto c = check_code_file_free(*args.code_output); !c) co_return std::unexpected(c.error());
  }

  // From here a signal must not kill us with anything in place: it is held
  // until the loop waits and then ends the window like Ctrl-C. So it is
  // watched before the first thing is made.
  asio::signal_set signals(runtime.executor);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    asio::error_code ec;
    signals.add(s, ec);
    if (ec) co_return std::unexpected(io_error(ec));
  }

  // Everything from here on is undone in reverse order of declaration. The
  // run's directory is made before sshd is asked, since a TMPDIR it cannot
  // be made in ends the run.
  auto dir = credential::RunDir::create(sys::temp_parent(env.tmpdir));
  if (!dir) co_return std::unexpected(dir.error());
  const auto socket_path = dir->socket_path();
  Acceptor acceptor(runtime.executor);
  if (auto l = listen_on(acceptor, socket_path); !l) co_return std::unexpected(l.error());

  auto preflight = sshd::Preflight::open({endpoint->host, *port, account, given, !args.no_ssh_check});
  auto fingerprint = preflight ? sshd::host_key_to_pin(given, *preflight, endpoint->host, *port)
                               : Result<std::string>(std::unexpected(preflight.error()));
  // A signal while sshd was asked (a Ctrl-C at a server slow to answer, one
  // that also ended ssh-keyscan) ends the run here, before any line is written.
  if (const int held = co_await held_signal(signals); held != 0) {
    (void)console.write_out("\nPairing cancelled.\n");
    co_return held == SIGINT ? 0 : held;
  }
  if (!preflight) co_return std::unexpected(preflight.error());
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  auto digest = parse_fingerprint(*fingerprint);
  if (!digest) co_return std::unexpected(digest.error());
  if (auto pinned = preflight->pin(*fingerprint, console); !pinned) {
    co_return std::unexpected(pinned.error());
  }
  auto key = credential::generate_temporary_key();
  if (!key) co_return std::unexpected(key.error());

  // The window is timed from here, so the expiry time in the line covers it
  // all: waiting for the store's lock counts against the window, never beyond.
  const auto end = window_end(args.ttl);
  if (!end) co_return std::unexpected(end.error());
  const auto form = credential::expiry_form_for(preflight->identification());
  auto expiry_time = credential::sshd_expiry_time(end->unix_seconds, form);
  if (!expiry_time) co_return std::unexpected(expiry_time.error());
  // The directory outlives the latest reading sshd may make of the line (an
  // hour after the window for an older server in summer time).
  const auto latest = credential::read_sshd_expiry_time(*expiry_time).value_or(end->unix_seconds);
  if (auto r = dir->set_expiry(std::max(latest, end->unix_seconds)); !r) co_return std::unexpected(r.error());
  auto command = credential::exchange_command(socket_path);
  if (!command) co_return std::unexpected(command.error());
  auto entry = make_restricted_entry(*key, *command, *expiry_time);
  if (!entry) co_return std::unexpected(entry.error());

  credential::Sweep sweep(end->now_unix);
  auto added = add_authorized_key(*authorized_keys, *entry, std::ref(sweep));
  if (!added) co_return std::unexpected(added.error());
  if (const size_t swept = sweep.finish(console, *authorized_keys); swept > 0) trail.swept(swept, *authorized_keys);
  (void)credential::remove_expired_run_dirs(sys::temp_parent(env.tmpdir), end->now_unix);
  if (*added) co_return message_error("the generated temporary key unexpectedly already exists");
  InstalledEntry installed(*authorized_keys, *entry);
  if (form == credential::ExpiryForm::Plain) {
    const sshd::ZoneQuestion question{*authorized_keys, *command, *expiry_time, end->now_unix, end->unix_seconds};
    if (auto z = sshd::check_expiry_zone(*preflight, key->key.get(), question, console); !z) {
      co_return std::unexpected(z.error());
    }
  }
  if (auto a = preflight->ask(key->key.get(), *authorized_keys, *expiry_time, console, *entry); !a) {
    co_return std::unexpected(a.error());
  }

  protocol::PairingEnvelope envelope{endpoint->host, *port, account, key->seed, *digest};
  auto code = protocol::encode_envelope(envelope);
  if (!code) co_return std::unexpected(code.error());
  PairingDisplay display{*endpoint, account, endpoint->host, *port, static_cast<uint64_t>(end->now_unix) + args.ttl,
                         *code, args.print_code};
  display.colours = colours_allowed(env.no_color, env.term);
  EnrollmentContext context{runtime, console, end->deadline, args.yes, *authorized_keys};
  context.audit = trail;
  context.account = account;
  context.named_authorized_keys = args.authorized_keys.has_value();
  context.signals = &signals;
  context.limits = *limits;
  context.expiry_form = form;  // as the temporary line, so the zone check speaks for both
  // The server said which release it is: that one reads the file.
  if (preflight->identification()) {
    if (auto release = keys::release_from_identification(*preflight->identification())) rules.release = *release;
  }
  context.rules = rules;
  if (!args.no_ssh_check) {
    context.enrolled_query = sshd::KeyQuery::Target{sshd::preflight_target(endpoint->host).host, *port, account};
  }
  co_return co_await run_window(acceptor, signals, *dir, installed, args, display, context);
}

}  // namespace

Result<LocalAccount> local_account(const std::optional<std::string>& user_variable,
                                   const std::optional<std::string>& database_name, uid_t uid) {
  // sshd looks the account up in the same database; without an entry no
  // device could ever log in, so there is nothing to pair.
  if (!database_name) {
    return message_error(fmt::format("the effective user (uid {}) has no entry in the user database", uid));
  }
  LocalAccount account{*database_name, {}};
  if (user_variable && *user_variable != *database_name) {
    account.warning = fmt::format("warning: USER is {} but ostlink runs as {}; pairing {}\n",
                                  protocol::visible_controls(*user_variable), *database_name, *database_name);
  }
  return account;
}

asio::awaitable<Result<ExchangeOutcome>> handle_exchange(Connection connection, const EnrollmentContext& context) {
  std::optional<uint32_t> foreign;
  if (auto peer = check_peer(connection, &foreign); !peer) {
    if (foreign) context.audit.refused_peer(*foreign, context.authorized_keys);
    co_return std::unexpected(peer.error());
  }
  auto relayed = co_await read_relayed_request(connection, kRequestReadLimit);
  if (!relayed) co_return std::unexpected(relayed.error());
  co_return co_await handle_request_line(connection, *relayed, context);
}

asio::awaitable<Result<void>> run_serve(Runtime runtime, ServeArgs args, Environment env) {
  auto ended = co_await serve_session(runtime, args, env);
  if (!ended) co_return std::unexpected(ended.error());
  // Ends by the signal only after the window was cleaned up, so the sender
  // sees the status it expects.
  if (*ended != 0) sys::exit_by_signal(*ended);
  co_return Result<void>{};
}

}  // namespace ostlink::serve
