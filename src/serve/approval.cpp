#include "serve/approval.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "keys/device_record.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "sys/fd.hpp"
#include "sys/terminal.hpp"

namespace ostlink::serve {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxAnswerBytes = 64;
constexpr std::string_view kExpiredLine = "\nPairing code expired.\n";

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT_MAX) return INT_MAX;
  return static_cast<int>(left.count());
}

Approval expired_at_prompt(const sys::Console& console) {
  // The result is already decided; a terminal that cannot show this line
  // changes nothing about it.
  (void)console.write_out(kExpiredLine);
  return Approval::Expired;
}

asio::awaitable<Result<ExchangeOutcome>> refuse(Connection& connection, std::string_view code,
                                                std::string_view message) {
  auto sent = co_await send_answer(connection, protocol::make_refusal(code, message));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ExchangeOutcome::KeepWaiting;
}

asio::awaitable<Result<ExchangeOutcome>> refuse_expired(Connection& connection) {
  return refuse(connection, protocol::refusal::kExpired, protocol::refusal::kExpiredMessage);
}

// The prompt blocks on the terminal, so it runs on the blocking pool and hands
// its answer back through a channel; the session waits on that channel, which
// it can stop waiting on at the deadline without waiting for the thread.
asio::awaitable<Result<Approval>> ask_on_worker(const EnrollmentContext& context) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Result<Approval>)>;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  asio::post(context.runtime.blocking, [channel, console = context.console, deadline = context.deadline] {
    Result<Approval> answer = Approval::No;
    try {
      answer = prompt_approval(console, deadline);
    } catch (const std::exception& e) {
      answer = message_error(fmt::format("approval task failed: {}", e.what()));
    }
    channel->try_send(asio::error_code{}, std::move(answer));
  });
  asio::steady_timer timer(executor, context.deadline);
  auto first = co_await (channel->async_receive(as_values) || timer.async_wait(as_values));
  if (first.index() == 1) co_return Approval::Expired;
  auto [ec, answer] = std::get<0>(std::move(first));
  if (ec) co_return message_error(fmt::format("approval task failed: {}", ec.message()));
  co_return answer;
}

// Asks the host user unless --yes; any answer but yes ends here.
asio::awaitable<Result<std::optional<ExchangeOutcome>>> ask_host_user(Connection& connection,
                                                                      const EnrollmentContext& context) {
  using Step = std::optional<ExchangeOutcome>;
  if (context.yes) co_return Step{};
  if (Clock::now() >= context.deadline) co_return co_await refuse_expired(connection);
  auto answer = co_await ask_on_worker(context);
  if (!answer) co_return std::unexpected(answer.error());
  if (*answer == Approval::Expired) co_return co_await refuse_expired(connection);
  if (*answer == Approval::No) {
    auto refused = co_await refuse(connection, protocol::refusal::kRejected,
                                   protocol::refusal::kRejectedMessage);
    if (!refused) co_return std::unexpected(refused.error());
    // The device has its answer; a terminal that cannot show the line does
    // not undo it.
    (void)context.console.write_out("Enrollment rejected.\n");
    co_return *refused;
  }
  co_return Step{};
}

}  // namespace

std::string verification_code(const Digest& digest) {
  const uint32_t value = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                         (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  const std::string digits = fmt::format("{:06}", value % 1000000);
  return fmt::format("{}-{}", digits.substr(0, 3), digits.substr(3));
}

std::string clean_display_name(std::string_view device_name) {
  return protocol::device_display_name(device_name);
}

Result<Approval> prompt_approval(const sys::Console& console, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return Approval::Expired;
  // A key pressed while the QR code was up, or while this request's name was
  // still on its way, was not an answer to it: only what is typed once the
  // name and verification code are on screen may approve.
  if (auto d = sys::discard_typeahead(console.in); !d) return std::unexpected(d.error());
  if (auto w = console.write_out("Approve? [y/N] "); !w) return std::unexpected(w.error());
  std::string line;
  bool too_long = false;  // a pasted flood is no "yes", whatever it starts with
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left == 0) return expired_at_prompt(console);
    auto state = sys::wait_readable(console.in, left);
    if (!state) return std::unexpected(state.error());
    switch (*state) {
      case sys::InputState::TimedOut: return expired_at_prompt(console);
      case sys::InputState::Interrupted: continue;  // Ctrl-C does not cancel the prompt
      // Nothing more will come: what was typed so far is the whole line.
      case sys::InputState::HangUp: return !too_long && sys::parse_answer(line) ? Approval::Yes : Approval::No;
      case sys::InputState::Readable: break;
    }
    // One byte at a time: nothing after the answer's line feed is taken from
    // the terminal, and a half-typed line cannot hold us past the deadline.
    char c = 0;
    auto n = sys::read_some(console.in, {&c, 1});
    if (!n) return std::unexpected(n.error());
    if (*n == 0 || c == '\n') return !too_long && sys::parse_answer(line) ? Approval::Yes : Approval::No;
    if (line.size() < kMaxAnswerBytes) {
      line += c;
    } else {
      too_long = true;
    }
  }
}

asio::awaitable<Result<ExchangeOutcome>> decide_enrollment(const protocol::EnrollmentRequest& request,
                                                           Connection& connection,
                                                           const EnrollmentContext& context) {
  if (Clock::now() >= context.deadline) co_return co_await refuse_expired(connection);
  auto key = protocol::parse_bare_public_key(request.public_key);
  if (!key) co_return co_await refuse(connection, protocol::refusal::kInvalidKey, key.error().text());
  auto digest = key_sha256(key->key.get());
  if (!digest) co_return std::unexpected(digest.error());
  const std::string fingerprint = fingerprint_text(*digest);

  const auto& console = context.console;
  const std::string display_name = clean_display_name(request.device_name);
  if (auto w = console.write_out(fmt::format("\n{} wants SSH access.\nVerify: {}\n", display_name,
                                             verification_code(*digest)));
      !w) {
    co_return std::unexpected(w.error());
  }
  auto asked = co_await ask_host_user(connection, context);
  if (!asked) co_return std::unexpected(asked.error());
  if (*asked) co_return **asked;

  if (Clock::now() >= context.deadline) co_return co_await refuse_expired(connection);
  // The line says which device it is, by the name the host user approved.
  auto now = context.wall_clock();
  if (!now) co_return std::unexpected(now.error());
  const auto line = keys::enrolled_line(key->line, {display_name, keys::utc_timestamp(*now)});
  auto added = add_authorized_key_noting(context.authorized_keys, line);
  if (!added) co_return std::unexpected(added.error());
  const bool already_present = added->already_present;
  auto sent = co_await send_answer(connection, protocol::make_approval(fingerprint, already_present));
  if (!sent) co_return std::unexpected(sent.error());
  // The device has been told it is enrolled, so the window ends whether or
  // not the terminal still takes our lines.
  // A line that already admits the key only under a restriction still
  // decides what the device can do; the host user should know.
  const std::string restricted =
      added->restricted.empty() ? "" : fmt::format(" (restricted there by {})", added->restricted);
  (void)console.write_out(fmt::format("{} {}{}\nPairing stopped.\n",
                                      already_present ? "Key already present in" : "Added key to",
                                      context.authorized_keys.string(), restricted));
  co_return ExchangeOutcome::Finished;
}

}  // namespace ostlink::serve
