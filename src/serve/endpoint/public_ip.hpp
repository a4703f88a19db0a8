// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The host's address as the internet sees it, asked of an HTTPS echo service
// through `curl`. Best effort: a missing curl, no network, a failing service or
// an answer that is not exactly one address all mean "no public entry", and
// nothing is reported.
#include <optional>
#include <string>
#include <string_view>

#include "sys/interfaces.hpp"

namespace ostlink::serve {

// The host name of an http(s) URL, which the menu shows as the public
// address's interface name.
std::string url_host(std::string_view url);

// The echo service's answer: valid UTF-8 that, trimmed, is one IPv4 or IPv6
// address in standard text form.
std::optional<sys::IpAddress> parse_public_ip(std::string_view answer);

// `program` is looked up on PATH (a path with a slash is run as is); tests
// hand in a stub. Never fails.
std::optional<sys::InterfaceAddress> lookup_public_ip(const std::string& program,
                                                      const std::string& url);
// With `curl` and the echo service chosen when building.
std::optional<sys::InterfaceAddress> lookup_public_ip();

}  // namespace ostlink::serve
