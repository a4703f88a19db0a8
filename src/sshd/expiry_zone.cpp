// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/expiry_zone.hpp"

#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "credential/credential.hpp"
#include "credential/expiry_time.hpp"
#include "keys/sshd_release.hpp"
#include "store/authorized_keys.hpp"

namespace ostlink::sshd {
namespace {

// Only a reader more than a minute behind this zone admits the past probe.
// Zones lie at least 15 minutes apart, more than the longest window (600 s),
// so a reader ahead refuses the temporary key itself; and past any zone's
// offset (UTC-12 to UTC+14) and summer time, every reader admits the future
// probe unless it refuses the key for another reason.
constexpr int64_t kPastProbe = 60;
constexpr int64_t kFutureProbe = 2 * 24 * 3600;

// A reading counts as late only past this: the plain text is never read
// early, so within a minute it is the rounding of the deadline.
constexpr int64_t kLateEnough = 60;

std::string release_of(const std::optional<std::string>& identification) {
  std::optional<keys::SshdRelease> release;
  if (identification) release = keys::release_from_identification(*identification);
  return release ? release->text() : std::string("an sshd that reads the plain form");
}

std::string system_zone(int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr || local.tm_zone == nullptr) return "its local time";
  return local.tm_zone;
}

// A line like the temporary one for a fresh key nobody will ever hold, and
// the public half to ask about.
struct Probe {
  InstalledEntry line;
  sys::SshKey public_key;
};

Result<Probe> add_probe(const ZoneQuestion& q, std::string_view expiry_time) {
  auto key = credential::generate_temporary_key();
  if (!key) return std::unexpected(key.error());
  auto public_line = credential::ed25519_public_line(key->seed, credential::kTemporaryKeyComment);
  if (!public_line) return std::unexpected(public_line.error());
  ssh_key raw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key->key.get(), &raw) != SSH_OK || raw == nullptr) {
    return std::unexpected(SshKeyError{"could not take the public half of a throw-away key"});
  }
  sys::SshKey public_key(raw);
  const auto entry = credential::restricted_entry(*public_line, q.forced_command, expiry_time);
  auto added = add_authorized_key(q.authorized_keys, entry);
  if (!added) return std::unexpected(added.error());
  if (*added) return message_error("a throw-away key unexpectedly already exists");
  return Probe{InstalledEntry(q.authorized_keys, entry), std::move(public_key)};
}

std::string zone_message(const Preflight& check, const ZoneQuestion& q, bool behind) {
  return fmt::format(
      "sshd at {}:{} ({}) reads expiry-time=\"{}\" in a time zone {} this system's ({}), so {}; start sshd "
      "without a TZ of its own (its service unit, /etc/default/ssh) or in the system's zone, or use OpenSSH 9.1 "
      "or later, which reads the UTC form",
      check.target(), check.port(), release_of(check.identification()), q.expiry_time, behind ? "behind" : "ahead of",
      system_zone(q.now),
      behind ? "the pairing key of a killed window would still log in after the window"
             : "it takes the pairing key for expired already");
}

// Takes a probe line out again; a failure leaves it to the destructor's
// retry and warning, and to the next sweep.
void remove_probe(Probe& probe) { (void)probe.line.remove(); }

// The probes of the header, on the check's connection.
Result<void> same_zone(Preflight& check, ssh_key temporary, const ZoneQuestion& q, const sys::Console& console) {
  if (!check.usable()) return {};
  ssh_key raw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(temporary, &raw) != SSH_OK || raw == nullptr) {
    return std::unexpected(SshKeyError{"could not take the public half of the temporary key"});
  }
  const sys::SshKey temporary_public(raw);

  const auto past_text = credential::plain_expiry_time_before(q.now - kPastProbe);
  if (!past_text) return std::unexpected(past_text.error());
  auto past = add_probe(q, *past_text);
  if (!past) return std::unexpected(past.error());
  const auto answer = check.query(temporary_public.get(), console);
  if (answer == Preflight::Answer::Accepted) {
    const auto late = check.query(past->public_key.get(), console);
    remove_probe(*past);
    if (late == Preflight::Answer::Accepted) {
      check.close();
      return message_error(zone_message(check, q, true));
    }
    // The query has answered for the temporary key too: a release before 9.1
    // has no penalties that a login would spare, so the check is over. Only
    // a server that does not name its release is still logged in to.
    if (check.identification() && keys::release_from_identification(*check.identification())) check.close();
    return {};
  }
  remove_probe(*past);
  if (answer == Preflight::Answer::Unchecked) return {};

  const auto future_text = credential::sshd_expiry_time(q.now + kFutureProbe, credential::ExpiryForm::Plain);
  if (!future_text) return std::unexpected(future_text.error());
  auto future = add_probe(q, *future_text);
  if (!future) return std::unexpected(future.error());
  const auto early = check.query(future->public_key.get(), console);
  remove_probe(*future);
  if (early == Preflight::Answer::Accepted) {
    check.close();
    return message_error(zone_message(check, q, false));
  }
  // Not the zone: the check's own question gets the refusal, and says why.
  return {};
}

}  // namespace

Result<void> check_expiry_zone(Preflight& check, ssh_key temporary, const ZoneQuestion& q,
                               const sys::Console& console) {
  auto found = same_zone(check, temporary, q, console);
  if (!found) return found;
  if (auto late = late_expiry_warning(check.identification(), q.expiry_time, q.deadline); !late.empty()) {
    (void)console.write_err(late);
  }
  return {};
}

std::string late_expiry_warning(const std::optional<std::string>& identification, std::string_view expiry_time,
                                int64_t deadline) {
  const auto latest = credential::read_sshd_expiry_time(expiry_time);
  if (!latest || *latest - deadline <= kLateEnough) return {};
  return fmt::format(
      "warning: {} may read expiry-time=\"{}\" as standard time, up to {} minutes after this window ends "
      "(daylight saving time): should this window be killed, its pairing key would still log in until then\n",
      release_of(identification), expiry_time, (*latest - deadline + 59) / 60);
}

}  // namespace ostlink::sshd
