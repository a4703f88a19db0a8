#include "credential/expiry_time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ostlink::credential {
namespace {

// Runs the test in one time zone (a POSIX rule, so no zone files are needed)
// and gives the process its own zone back afterwards.
class InZone {
 public:
  explicit InZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~InZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// sshd reads the text as the zone's standard time; a wall-clock text would
// keep the key alive one hour too long in summer, and the repeated hour of
// the autumn change must still give two different texts.
TEST(SshdExpiryTime, IsTheSystemZonesStandardTime) {
  const struct {
    const char* why;
    const char* zone;
    int64_t deadline;
    const char* text;
  } cases[] = {
      {"UTC", "UTC0", 1800000000, "20270115080000"},                            // 08:00 UTC
      {"southern summer: wall clock 13:00, standard 12:00", kSydney, 1799978400, "20270115120000"},
      {"southern winter: no daylight saving", kSydney, 1815616800, "20270715120000"},
      {"northern summer: wall clock 14:00, standard 13:00", kBerlin, 1815652800, "20270715130000"},
      {"first 02:30 of the repeated hour", kSydney, 1806766200, "20270404013000"},
      {"second 02:30 of the repeated hour", kSydney, 1806769800, "20270404023000"},
      {"inside the skipped hour of the spring change", kSydney, 1822494600, "20271003023000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    InZone zone(c.zone);
    const auto text = sshd_expiry_time(c.deadline);
    ASSERT_TRUE(text.has_value()) << text.error().debug();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(read_sshd_expiry_time(*text), c.deadline);
  }
}

// Only the form serve writes is read back; anything else in a line of ours
// means the line was changed and cannot be judged by its time.
TEST(ReadSshdExpiryTime, ReadsOnlyTheFormServeWrites) {
  InZone zone("UTC0");
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"minutes only", "202701150800"},
      {"one digit too many", "202701150800000"},
      {"month 13", "20271315080000"},
      {"hour 24", "20270115240000"},
      {"a letter", "2027011508000x"},
      {"UTC suffix", "20270115080000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_sshd_expiry_time(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace ostlink::credential
