// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serve/endpoint/interface_filter.hpp"
#include "serve/endpoint/public_ip.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink::serve {
namespace {

TEST(PublicIp, UrlHostIsTheInterfaceName) {
  const struct { const char* url; const char* host; } cases[] = {
      {"https://api.ipify.org", "api.ipify.org"},
      {"https://api.ipify.org/", "api.ipify.org"},
      {"https://user@echo.example:8443/ip?format=text", "echo.example"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_host(c.url), c.host);
  }
}

// Runs lookup_public_ip against a stub curl that checks its arguments, so
// the real network is never touched.
class PublicIpLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::TempDir::create(std::filesystem::temp_directory_path(), "ostlink-curl-");
    ASSERT_TRUE(dir.has_value());
    temp_.emplace(std::move(*dir));
    dir_ = temp_->path();
  }

  // The stub prints `out` and exits with `status`, but only when called with
  // exactly the arguments curl must get; otherwise it fails.
  std::string stub(std::string_view out, int status) {
    const auto path = dir_ / "curl";
    std::ofstream script(path, std::ios::trunc);
    script << "#!/bin/sh\n"
           << "[ \"$*\" = '--fail --silent --show-error --max-time 3 https://echo.example/ip' ] "
              "|| exit 99\n"
           << "printf '" << out << "'\n"
           << "echo 'noise on stderr' >&2\n"
           << "exit " << status << "\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  std::optional<sys::TempDir> temp_;
  std::filesystem::path dir_;
};

// Anything but one clean address, or a failed run, means no public entry;
// nothing is reported either way.
TEST_F(PublicIpLookup, AcceptsOnlyOneAddress) {
  const struct { const char* why; const char* out; int status; const char* address; } cases[] = {
      {"IPv4 with line feed", "203.0.113.7\\n", 0, "203.0.113.7"},
      {"IPv6 shown compressed", "  2001:DB8:0:0::7 ", 0, "2001:db8::7"},
      {"HTML page", "<html>hi</html>", 0, nullptr},
      {"two addresses", "203.0.113.7 203.0.113.8", 0, nullptr},
      {"empty answer", "", 0, nullptr},
      {"leading zero is not standard", "203.0.113.07", 0, nullptr},
      {"not UTF-8", "203.0.113.7\\377", 0, nullptr},
      {"failure exit despite an address", "203.0.113.7", 22, nullptr},
      // Addresses no phone can reach, whatever the service says.
      {"IPv4 loopback", "127.0.0.1", 0, nullptr},
      {"IPv4 unspecified", "0.0.0.0", 0, nullptr},
      {"IPv4 link-local", "169.254.10.1", 0, nullptr},
      {"IPv4 multicast", "224.0.0.251", 0, nullptr},
      {"IPv6 loopback", "::1", 0, nullptr},
      {"IPv6 unspecified", "::", 0, nullptr},
      {"IPv6 link-local", "fe80::1", 0, nullptr},
      {"IPv6 multicast", "ff02::1", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = lookup_public_ip(stub(c.out, c.status), "https://echo.example/ip");
    if (c.address) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->name, "echo.example");
      EXPECT_EQ(address_text(got->address), c.address);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST_F(PublicIpLookup, MissingProgramMeansNoAddress) {
  EXPECT_FALSE(lookup_public_ip((dir_ / "no-such-curl").string(), "https://echo.example/ip"));
  // A stub called with another URL sees wrong arguments and fails.
  EXPECT_FALSE(lookup_public_ip(stub("203.0.113.7", 0), "https://other.example/"));
}

}  // namespace
}  // namespace ostlink::serve
