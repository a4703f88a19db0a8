#pragma once
// What becomes of one enrollment request: the window and key checks, who is
// asking and a short code to compare on the phone, the host user's y/N (or
// --yes), adding the key, and the one answer to the device. Refusals keep the
// pairing window open; only an approval ends it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/audit.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "protocol/messages.hpp"
#include "serve/display.hpp"
#include "serve/exchange_frame.hpp"
#include "serve/host_key.hpp"
#include "sys/console.hpp"

namespace ostlink::serve {

using Clock = std::chrono::steady_clock;

enum class Approval { Yes, No, Expired };

// An exchange error travels as the Result's error: it is reported and the
// window stays open, with no answer sent.
enum class ExchangeOutcome { KeepWaiting, Finished };

// What one decision needs from the session.
struct EnrollmentContext {
  Runtime runtime;  // the prompt blocks, so it runs on runtime.blocking
  sys::Console console;
  Clock::time_point deadline;
  bool yes = false;
  std::filesystem::path authorized_keys;
  WallClock wall_clock = unix_time_now;  // dates the enrolled line
  audit::AuditLog audit;                 // every decision, for the system log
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

// Blocks: writes "Approve? [y/N] " and waits for one line until the deadline.
// Runs on a worker thread; it ends by itself at the deadline even when nobody
// waits for it any more.
Result<Approval> prompt_approval(const sys::Console& console, Clock::time_point deadline);

// Answers on `connection` and says whether the window stays open.
// `source` is where the device connected from ("ADDR port P"), when the
// relay has told us.
asio::awaitable<Result<ExchangeOutcome>> decide_enrollment(const protocol::EnrollmentRequest& request,
                                                           Connection& connection,
                                                           const EnrollmentContext& context,
                                                           std::optional<std::string_view> source = std::nullopt);

}  // namespace ostlink::serve
