// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What becomes of one enrollment request: the window and key checks, who is
// asking and a short code to compare on the phone, the host user's y/N (or
// --yes), adding the key, and the one answer to the device. Refusals keep the
// pairing window open; only an approval ends it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "base/audit.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "credential/expiry_time.hpp"
#include "keys/device_limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/relay_header.hpp"
#include "serve/display.hpp"
#include "serve/exchange_frame.hpp"
#include "keys/fingerprint.hpp"
#include "sys/console.hpp"
#include "sshd/key_query.hpp"

namespace ostlink::serve {

using Clock = std::chrono::steady_clock;
using keys::Digest;
using keys::fingerprint_text;
using keys::key_sha256;
using keys::parse_fingerprint;

// Cancelled: a signal came while the host user had not answered.
enum class Approval { Yes, No, Expired, Cancelled };

// An exchange error travels as the Result's error: it is reported and the
// window stays open, with no answer sent.
// Cancelled: a signal at the prompt; the device has been refused and the
// window ends (the signal is in WindowState::cancel_signal).
// Failed: the approved key could not be written; the device has been told,
// and the window ends with the error (in WindowState::failure).
enum class ExchangeOutcome { KeepWaiting, Finished, Cancelled, Failed };

// What one pairing window remembers across its requests.
struct WindowState {
  std::vector<Digest> asked;  // every device key that reached the prompt
  int cancel_signal = 0;
  std::optional<AppError> failure;
};

// What one decision needs from the session.
struct EnrollmentContext {
  Runtime runtime;  // the prompt blocks, so it runs on runtime.blocking
  sys::Console console;
  Clock::time_point deadline;
  bool yes = false;
  std::filesystem::path authorized_keys;
  WallClock wall_clock = unix_time_now;  // dates the enrolled line
  audit::AuditLog audit;                 // every decision, for the system log
  std::string account;  // named in the question: access as whom
  // --authorized-keys was given, so the command that undoes a pairing names it.
  bool named_authorized_keys = false;
  // The session's signals: one arriving at the prompt answers No at once.
  // Without them (tests) a signal is left to whoever else watches it.
  asio::signal_set* signals = nullptr;
  std::shared_ptr<WindowState> window = std::make_shared<WindowState>();
  // The local sshd to ask whether it admits the enrolled key; none with
  // --no-ssh-check.
  std::optional<sshd::KeyQuery::Target> enrolled_query;
  // What the enrolled line limits (--valid-for, --from, --restrict), and
  // the expiry-time form the server reads.
  keys::DeviceLimits limits;
  credential::ExpiryForm expiry_form = credential::ExpiryForm::Plain;
};

// Six digits "ddd-ddd" from the first four bytes of the key's SHA-256 digest,
// so both sides can compute it from the public key alone.
std::string verification_code(const Digest& digest);

// The device's name as it is shown, recorded and compared: its normal form
// (control and invisible format characters dropped, white space folded to
// single spaces and trimmed, NFC, at most 80 columns with wide characters
// counting two), "Unknown device" when nothing visible is left
// (protocol::device_display_name).
std::string clean_display_name(std::string_view device_name);

// The cleaned name as the approval line shows it: in quotes, a quote or
// backslash inside escaped with a backslash, runs of white space as one
// space, a dash between two digits escaped (so no name can show a
// verification code of its own), and cut with "…" to `max_columns` columns
// quotes included, so the line never wraps into one that looks like ours.
std::string quoted_name(std::string_view display_name, size_t max_columns);

// The lines above the prompt, each with its line feed.
struct ApprovalBlock {
  std::string out;  // who asks, from where, and the code to compare
  std::string err;  // a warning when another device already asked
};
// `limits`: the enrolment's limits in words, said before the question.
ApprovalBlock approval_block(std::string_view display_name, const std::optional<protocol::RequestSource>& source,
                             std::string_view account, std::string_view code, bool another_device_asked,
                             std::optional<unsigned> terminal_columns, std::string_view limits = {});

// Blocks: writes "Approve? [y/N] " and waits for one line until the deadline.
// Runs on a worker thread; it ends by itself at the deadline even when nobody
// waits for it any more.
// It stops, answering No, soon after `abandoned` is set.
Result<Approval> prompt_approval(const sys::Console& console, Clock::time_point deadline,
                                 const std::atomic<bool>* abandoned = nullptr);

// Answers on `connection` and says whether the window stays open.
// `source` is where the device connected from ("ADDR port P"), when the
// relay has told us.
asio::awaitable<Result<ExchangeOutcome>> decide_enrollment(const protocol::EnrollmentRequest& request,
                                                           Connection& connection,
                                                           const EnrollmentContext& context,
                                                           const std::optional<protocol::RequestSource>& source = {});

}  // namespace ostlink::serve
