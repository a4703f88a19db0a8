// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/approval.hpp"

#include <algorithm>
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
#include "serve/enrol_limits.hpp"
#include "serve/enrol_result.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/name_form.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "store/authorized_keys.hpp"
#include "sys/asio_error.hpp"
#include "sys/fd.hpp"
#include "sys/terminal.hpp"
#include "sshd/enrolled_check.hpp"

namespace ostlink::serve {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxAnswerBytes = 64;
constexpr std::string_view kExpiredLine = "\nPairing code expired.\n";
constexpr std::string_view kSpanOverMessage = "the key's valid-for span ended before the host user approved it";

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
  // Set when a signal has answered: the worker then stops reading the
  // terminal at once, so it neither takes the next line typed nor keeps the
  // process (which waits for its pool at exit) alive until the deadline.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  asio::post(context.runtime.blocking(), [channel, abandoned, console = context.console, deadline = context.deadline] {
    Result<Approval> answer = Approval::No;
    try {
      answer = prompt_approval(console, deadline, abandoned.get());
    } catch (const std::exception& e) {
      answer = message_error(fmt::format("approval task failed: {}", e.what()));
    }
    channel->try_send(asio::error_code{}, std::move(answer));
  });
  asio::steady_timer timer(executor, context.deadline);
  if (context.signals == nullptr) {
    auto first = co_await (channel->async_receive(as_values) || timer.async_wait(as_values));
    if (first.index() == 1) co_return Approval::Expired;
    auto [ec, answer] = std::get<0>(std::move(first));
    if (ec) co_return message_error(fmt::format("approval task failed: {}", ec.message()));
    co_return answer;
  }
  // A signal answers for the host user: the window ends, and whatever is
  // typed afterwards reaches a worker nobody listens to any more.
  auto first = co_await (channel->async_receive(as_values) || timer.async_wait(as_values) ||
                         context.signals->async_wait(as_values));
  if (first.index() == 1) co_return Approval::Expired;
  if (first.index() == 2) {
    auto [ec, number] = std::get<2>(first);
    abandoned->store(true);
    if (ec) co_return std::unexpected(sys::io_error(ec));
    context.window->cancel_signal = number;
    co_return Approval::Cancelled;
  }
  auto [ec, answer] = std::get<0>(std::move(first));
  if (ec) co_return message_error(fmt::format("approval task failed: {}", ec.message()));
  co_return answer;
}

// Asks the host user unless --yes; any answer but yes ends here.
asio::awaitable<Result<std::optional<ExchangeOutcome>>> ask_host_user(Connection& connection,
                                                                      const EnrollmentContext& context,
                                                                      const audit::Request& seen) {
  using Step = std::optional<ExchangeOutcome>;
  if (context.yes) co_return Step{};
  const auto& file = context.authorized_keys;
  if (Clock::now() >= context.deadline) {
    context.audit.refused(seen, file, protocol::refusal::kExpiredMessage);
    co_return co_await refuse_expired(connection);
  }
  auto answer = co_await ask_on_worker(context);
  if (!answer) co_return std::unexpected(answer.error());
  if (*answer == Approval::Expired) {
    context.audit.refused(seen, file, protocol::refusal::kExpiredMessage);
    co_return co_await refuse_expired(connection);
  }
  if (*answer == Approval::Cancelled) {
    // The device learns it was refused, if it still listens; the session
    // says the rest. A device that hung up cannot keep the window open.
    context.audit.refused(seen, file, protocol::refusal::kRejectedMessage);
    (void)co_await refuse(connection, protocol::refusal::kRejected, protocol::refusal::kRejectedMessage);
    co_return Step{ExchangeOutcome::Cancelled};
  }
  if (*answer == Approval::No) {
    context.audit.refused(seen, file, protocol::refusal::kRejectedMessage);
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

// The device's key comment goes into the file too, where other tools read it
// and split lines their own way: it is cleaned like the name, so no line or
// paragraph separator, control or bidi character reaches the file.
std::string with_clean_comment(std::string_view canonical) {
  const auto type_end = canonical.find(' ');
  const auto key_end = type_end == std::string_view::npos ? type_end : canonical.find(' ', type_end + 1);
  if (key_end == std::string_view::npos) return std::string(canonical);
  const std::string comment = protocol::normal_text(canonical.substr(key_end + 1));
  const std::string_view key = canonical.substr(0, key_end);
  return comment.empty() ? std::string(key) : fmt::format("{} {}", key, comment);
}

// A name that reads like a fingerprint could be taken for one by `remove`, and
// one in parentheses or brackets for another row's comment or mark: the
// device is told so, and may try again under another name while the window
// lasts. Refused rather than altered, so what is recorded is always what the
// host user read and approved.
asio::awaitable<Result<std::optional<ExchangeOutcome>>> refuse_impersonation(Connection& connection,
                                                                             const EnrollmentContext& context,
                                                                             const std::string& name) {
  using Step = std::optional<ExchangeOutcome>;
  const auto field = protocol::impersonated_field(name);
  if (!field) co_return Step{};
  auto refused = co_await refuse(connection, protocol::refusal::kInvalidRequest,
                                 fmt::format("device name reads like {}", *field));
  if (!refused) co_return std::unexpected(refused.error());
  // Quoted and cut as in the approval block, so the name cannot draw a line
  // of its own, nor a code, on a narrow terminal either.
  constexpr std::string_view kLead = "Refused a device named ";
  size_t columns = 80;
  if (auto size = sys::terminal_size(context.console.out)) columns = size->columns;
  const size_t room = columns > kLead.size() ? columns - kLead.size() : 0;
  (void)context.console.write_out(
      fmt::format("\n{}{}: the name reads like {}.\n", kLead, quoted_name(name, room), *field));
  co_return *refused;
}

}  // namespace

Result<Approval> prompt_approval(const sys::Console& console, Clock::time_point deadline,
                                 const std::atomic<bool>* abandoned) {
  if (Clock::now() >= deadline) return Approval::Expired;
  // A key pressed while the QR code was up, or while this request's name was
  // still on its way, was not an answer to it: only what is typed once the
  // name and verification code are on screen may approve.
  if (auto d = sys::discard_typeahead(console.in); !d) return std::unexpected(d.error());
  if (auto w = console.write_out("Approve? [y/N] "); !w) return std::unexpected(w.error());
  std::string line;
  bool too_long = false;  // a pasted flood is no "yes", whatever it starts with
  // Waited on in slices, so that a prompt nobody listens to any more ends soon.
  constexpr int kSliceMs = 100;
  for (;;) {
    if (abandoned != nullptr && abandoned->load()) return Approval::No;
    const int left = remaining_ms(deadline);
    if (left == 0) return expired_at_prompt(console);
    auto state = sys::wait_readable(console.in, abandoned != nullptr ? std::min(left, kSliceMs) : left);
    if (!state) return std::unexpected(state.error());
    switch (*state) {
      case sys::InputState::TimedOut:
        if (remaining_ms(deadline) > 0) continue;  // only a slice ended
        return expired_at_prompt(console);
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
                                                           const EnrollmentContext& context,
                                                           const std::optional<protocol::RequestSource>& source) {
  const auto& file = context.authorized_keys;
  // The log names the source as sshd's own lines do.
  std::optional<std::string> source_text;
  if (source) source_text = fmt::format("{} port {}", source->address, source->port);
  audit::Request seen{.device_name = request.device_name, .source = source_text};
  if (Clock::now() >= context.deadline) {
    context.audit.refused(seen, file, protocol::refusal::kExpiredMessage);
    co_return co_await refuse_expired(connection);
  }
  auto key = protocol::parse_bare_public_key(request.public_key);
  if (!key) {
    context.audit.refused(seen, file, key.error().text());
    co_return co_await refuse(connection, protocol::refusal::kInvalidKey, key.error().text());
  }
  auto digest = key_sha256(key->key.get());
  if (!digest) co_return std::unexpected(digest.error());
  const std::string fingerprint = fingerprint_text(*digest);
  const std::string_view key_line = key->line;
  seen.algorithm = key_line.substr(0, key_line.find(' '));
  seen.fingerprint = fingerprint;

  const auto& console = context.console;
  const std::string display_name = clean_display_name(request.device_name);
  auto impersonation = co_await refuse_impersonation(connection, context, display_name);
  if (!impersonation) co_return std::unexpected(impersonation.error());
  if (*impersonation) co_return **impersonation;
  auto& asked_before = context.window->asked;
  const bool another_device = std::ranges::any_of(asked_before, [&](const Digest& d) { return d != *digest; });
  if (std::ranges::find(asked_before, *digest) == asked_before.end()) asked_before.push_back(*digest);
  std::optional<unsigned> columns;
  if (auto size = sys::terminal_size(console.out)) columns = size->columns;
  // The limits are fixed as they are shown: the end the host user reads is
  // the end written.
  auto shown_at = context.wall_clock();
  if (!shown_at) co_return std::unexpected(shown_at.error());
  auto limits = fix_limits(context.limits, context.expiry_form, static_cast<int64_t>(*shown_at));
  if (!limits) co_return std::unexpected(limits.error());
  seen.limits = limits->words;
  auto block = approval_block(display_name, source, context.account, verification_code(*digest), another_device,
                              columns, limits->words);
  if (auto w = from_warning(context.limits, source ? std::optional<std::string_view>(source->address) : std::nullopt)) {
    block.err += *w;
  }
  if (auto w = console.write_out(block.out); !w) co_return std::unexpected(w.error());
  if (!block.err.empty()) {
    if (auto w = console.write_err(block.err); !w) co_return std::unexpected(w.error());
  }
  auto asked = co_await ask_host_user(connection, context, seen);
  if (!asked) co_return std::unexpected(asked.error());
  if (*asked) co_return **asked;

  if (Clock::now() >= context.deadline) {
    context.audit.refused(seen, file, protocol::refusal::kExpiredMessage);
    co_return co_await refuse_expired(connection);
  }
  // The line says which device it is, by the name the host user approved.
  auto now = context.wall_clock();
  if (!now) co_return std::unexpected(now.error());
  // An answer slower than a short --valid-for would write a key sshd
  // already refuses; the device may ask again for a fresh span.
  if (limits->end && static_cast<int64_t>(*now) >= *limits->end) {
    context.audit.refused(seen, file, kSpanOverMessage);
    auto refused = co_await refuse(connection, protocol::refusal::kRejected, kSpanOverMessage);
    if (refused) (void)console.write_out("Not enrolled: the key's --valid-for span ended before the approval.\n");
    co_return refused;
  }
  const auto line = limited_line(
      *limits, keys::enrolled_line(with_clean_comment(key->line), {display_name, keys::utc_timestamp(*now)}));
  auto added = add_authorized_key_noting(context.authorized_keys, line, context.rules);
  if (!added) {
    // Approved but not written: the window ends with the error, and the
    // device hears that its enrolment failed rather than a broken answer.
    context.audit.enroll_failed(seen, file, added.error().text());
    context.window->failure = added.error();
    (void)co_await refuse(connection, protocol::refusal::kEnrollFailed, protocol::refusal::kEnrollFailedMessage);
    co_return ExchangeOutcome::Failed;
  }
  const bool already_present = added->already_present;
  // Logged once the key is in the file, whether or not the device hears back.
  context.audit.enrolled(seen, file, context.yes ? audit::Approver::YesOption : audit::Approver::HostUser,
                         already_present);
  // The key is in the file: that is the outcome, and the window ends with it
  // whether or not the device still hears the answer or the terminal still
  // takes our lines.
  auto sent = co_await send_answer(connection, protocol::make_approval(fingerprint, already_present));
  (void)console.write_out(enrolment_result({context.authorized_keys, context.named_authorized_keys, already_present,
                                            added->restricted, limits->words, fingerprint,
                                            quoted_name(display_name, 82)}));
  // A --from that keeps out the address the query comes from answers it
  // already: sshd refusing the key there is the limit at work.
  if (context.enrolled_query && !already_present && !from_keeps_out(context.limits, context.enrolled_query->host)) {
    if (auto w = sshd::enrolled_key_warning(*context.enrolled_query, key->line, fingerprint, context.authorized_keys)) {
      (void)console.write_err(*w);
    }
  }
  if (!sent) {
    (void)console.write_err(fmt::format("warning: the device may not have been told it is enrolled: {}\n",
                                        protocol::visible_controls(sent.error().text())));
  }
  co_return ExchangeOutcome::Finished;
}

}  // namespace ostlink::serve
