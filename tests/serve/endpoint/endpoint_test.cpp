// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol/ip_address.hpp"
#include "serve/endpoint/endpoint.hpp"
#include "serve/endpoint/endpoint_menu.hpp"
#include "serve/endpoint/interface_filter.hpp"
#include "sys/fd.hpp"

namespace ostlink::serve {
namespace {

// IPv4 is tried first and IPv6 is the fallback, so tables can mix both families as plain text.
// Text that is neither marks the test as failed but still returns a default address, since a
// helper with a return value cannot use the ASSERT macros.
sys::IpAddress ip(std::string_view text) {
  if (auto v4 = protocol::parse_ipv4_dotted(text)) return *v4;
  auto v6 = protocol::parse_ipv6(text);
  EXPECT_TRUE(v6.has_value()) << text;
  return v6.value_or(sys::Ipv6Address{});
}

sys::InterfaceAddress rec(std::string name, std::string_view address) {
  return {std::move(name), ip(address)};
}

// The label is given by hand rather than computed with interface_label, so an expected list also
// checks which label build_candidates chose.
EndpointCandidate cand(std::string name, std::string label, std::string_view address) {
  return {std::move(name), std::move(label), ip(address)};
}

// Works on the result type of whichever function is tested, as long as its error has text(). A
// success turns into "<no error>", so a test that expects a failure shows a plain text mismatch
// instead of opening an error that is not there.
std::string error_text(const auto& result) {
  return result.has_value() ? "<no error>" : result.error().text();
}

// A console whose input is a fixed text followed by end of input, and whose
// standard error is captured.
class PipeConsole {
 public:
  // The input is written whole before anyone reads it, so it has to fit in the pipe's buffer or
  // the constructor would block. The longest one used here is 5000 bytes.
  explicit PipeConsole(std::string_view input) {
    int in[2], err[2];
    if (::pipe(in) != 0 || ::pipe(err) != 0) std::abort();
    in_read_ = sys::Fd(in[0]);
    err_read_ = sys::Fd(err[0]);
    err_write_ = sys::Fd(err[1]);
    // A local on purpose: the write end closes when the constructor returns, and that is what
    // gives the reader end of input after the text. Kept as a member, it would leave a prompt that
    // reads past the text waiting forever.
    sys::Fd in_write(in[1]);
    EXPECT_TRUE(sys::write_all(in_write.get(), input).has_value());
    // Standard output is -1, so a prompt sent there instead of to standard error would be missing
    // from err_text() and fail the comparison.
    console_ = sys::Console{in_read_.get(), -1, err_write_.get()};
  }
  const sys::Console& console() const { return console_; }
  std::string err_text() {
    // The write end has to be closed first, or read_all would wait for an end of input that cannot
    // come while this object holds it open. Call this last: afterwards the console's error
    // descriptor is no longer open.
    err_write_.reset();
    return sys::read_all(err_read_.get()).value_or("<read failed>");
  }

 private:
  // These own the descriptors, while console_ holds just their numbers. The object must therefore
  // outlive each call that is given its console.
  sys::Fd in_read_, err_read_, err_write_;
  sys::Console console_;
};

// Loopback, link-local, multicast and container bridges must never be offered:
// a phone can never reach them and the pairing would silently fail.
TEST(InterfaceFilter, KeepsOnlyReachableAddresses) {
  // Either the name or the address can rule an entry out, so the address rows mostly use the
  // ordinary name eth0 to leave the address as the sole reason. The range rows sit on both sides
  // of an edge: febf::1 still has the ten leading bits of fe80::/10 while fec0::1 differs in the
  // tenth, and IPv4 multicast covers first octets 224 to 239, so 223 and 240 are kept.
  const struct { const char* why; const char* name; const char* address; bool usable; } cases[] = {
      {"plain LAN address", "eth0", "192.168.1.10", true},
      {"docker bridge, any case", "Docker0", "172.17.0.1", false},
      {"user-defined docker bridge", "br-1a2b", "172.18.0.1", false},
      {"a plain bridge is not br-", "br0", "192.168.1.2", true},
      {"container veth, IPv6 too", "veth9", "2001:db8::9", false},
      {"podman", "podman1", "10.88.0.1", false},
      {"libvirt", "virbr0", "192.168.122.1", false},
      {"cni", "cni0", "10.22.0.1", false},
      {"flannel", "flannel.1", "10.244.0.0", false},
      {"kubernetes", "KUBE-ipvs0", "10.96.0.1", false},
      {"IPv4 loopback", "lo", "127.0.0.1", false},
      {"anywhere in 127/8", "eth0", "127.255.0.9", false},
      {"unspecified IPv4", "eth0", "0.0.0.0", false},
      {"IPv4 link-local", "eth0", "169.254.1.1", false},
      {"next to link-local", "eth0", "169.253.1.1", true},
      {"multicast low end", "eth0", "224.0.0.1", false},
      {"multicast high end", "eth0", "239.255.255.250", false},
      {"just below multicast", "eth0", "223.255.255.255", true},
      {"just above multicast", "eth0", "240.0.0.1", true},
      {"unspecified IPv6", "eth0", "::", false},
      {"IPv6 loopback", "lo", "::1", false},
      {"IPv6 link-local", "eth0", "fe80::1", false},
      {"top of fe80::/10", "eth0", "febf::1", false},
      {"just past fe80::/10", "eth0", "fec0::1", true},
      {"IPv6 multicast", "eth0", "ff02::1", false},
      {"global IPv6", "eth0", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_usable_address(c.name, ip(c.address)), c.usable);
  }
}

// A wrong label steers the user to the wrong network (e.g. a Tailscale
// address shown as plain "Network").
TEST(InterfaceFilter, LabelsByNameAndAddress) {
  const struct { const char* why; const char* name; const char* address; const char* label; } cases[] = {
      {"CGNAT range on a utun", "utun3", "100.100.1.2", "Tailscale"},
      {"first address of 100.64/10", "utun3", "100.64.0.0", "Tailscale"},
      {"just past 100.64/10", "utun3", "100.128.0.1", "Network"},
      {"just before 100.64/10", "utun3", "100.63.255.255", "Network"},
      {"tailscale name, any case", "TailScale0", "192.168.5.5", "Tailscale"},
      {"Tailscale IPv6 prefix", "utun4", "fd7a:115c:a1e0::1", "Tailscale"},
      {"other ULA", "utun4", "fd7b::1", "Network"},
      {"Tailscale address beats a short name", "t", "100.100.1.2", "Tailscale"},
      {"one-letter name", "e", "192.168.1.2", "Network"},
      {"macOS Wi-Fi", "en0", "192.168.1.2", "Wi-Fi"},
      {"macOS second Wi-Fi slot", "en1", "192.168.1.2", "Wi-Fi"},
      {"upper-case en0", "EN0", "192.168.1.2", "Wi-Fi"},
      {"macOS wired", "en5", "192.168.1.2", "Ethernet"},
      {"en10 is not en1", "en10", "192.168.1.2", "Ethernet"},
      {"Linux wired", "eth0", "192.168.1.2", "Ethernet"},
      {"predictable wired name", "enp0s3", "192.168.1.2", "Ethernet"},
      {"Linux Wi-Fi", "wlan0", "192.168.1.2", "Wi-Fi"},
      {"predictable Wi-Fi name", "wlp3s0", "192.168.1.2", "Wi-Fi"},
      {"anything else", "ib0", "192.168.1.2", "Network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(interface_label(c.name, ip(c.address)), c.label);
  }
}

// Order, deduplication and the public entry together: the first entry is the
// default, so a wrong order picks a worse address when the user hits Enter.
TEST(BuildCandidates, FiltersDeduplicatesAndSorts) {
  const std::vector<sys::InterfaceAddress> reported = {
      rec("lo", "127.0.0.1"),
      rec("eth10", "10.0.0.2"),
      rec("wlan0", "192.168.1.20"),
      rec("wlan0", "2001:db8::20"),
      rec("wlan0", "2001:db8::1"),
      rec("eth1", "192.168.1.20"),  // same address as wlan0: dropped
      rec("docker0", "172.17.0.1"),
      rec("eth1", "10.0.0.3"),
      rec("x0", "10.9.9.9"),
      rec("utun4", "fd7a:115c:a1e0::1"),
      rec("eth10", "2001:db8::10"),
      rec("tailscale0", "100.101.102.103"),
  };
  // The nine kept records plus the public one. Labels come in the order Tailscale, Wi-Fi,
  // Ethernet, Public, Network, and names are sorted within a label: tailscale0 is ahead of utun4
  // although it was reported last. For wlan0, 2001:db8::20 stays ahead of 2001:db8::1, so
  // addresses of one interface are not sorted by value.
  const std::vector<EndpointCandidate> expected = {
      cand("tailscale0", "Tailscale", "100.101.102.103"),
      cand("utun4", "Tailscale", "fd7a:115c:a1e0::1"),
      cand("wlan0", "Wi-Fi", "192.168.1.20"),
      cand("wlan0", "Wi-Fi", "2001:db8::20"),  // reported order kept
      cand("wlan0", "Wi-Fi", "2001:db8::1"),
      cand("eth1", "Ethernet", "10.0.0.3"),  // a prefix sorts first
      cand("eth10", "Ethernet", "10.0.0.2"),
      cand("eth10", "Ethernet", "2001:db8::10"),
      cand("api.ipify.org", "Public", "203.0.113.7"),
      cand("x0", "Network", "10.9.9.9"),
  };
  EXPECT_EQ(build_candidates(reported, rec("api.ipify.org", "203.0.113.7")), expected);
}

// The public address is only another way to name an address already listed,
// or unusable: it must not appear as a second entry.
TEST(BuildCandidates, PublicAddressListedOnlyWhenNewAndUsable) {
  const std::vector<sys::InterfaceAddress> reported = {rec("eth0", "203.0.113.7")};
  const std::vector<EndpointCandidate> only_eth0 = {cand("eth0", "Ethernet", "203.0.113.7")};
  // The address is already on eth0, so the interface's own entry stays, with its Ethernet label,
  // and the public one is dropped.
  EXPECT_EQ(build_candidates(reported, rec("api.ipify.org", "203.0.113.7")), only_eth0);
  // The public address passes through the same usability filter as the interface addresses, so a
  // loopback answer adds nothing.
  EXPECT_EQ(build_candidates(reported, rec("api.ipify.org", "127.0.0.1")), only_eth0);
  EXPECT_EQ(build_candidates(reported, std::nullopt), only_eth0);
  // With no interface reported, the public address alone forms the list and so becomes the default
  // entry.
  EXPECT_EQ(build_candidates({}, rec("api.ipify.org", "2001:db8::7")),
            std::vector<EndpointCandidate>{cand("api.ipify.org", "Public", "2001:db8::7")});
}

// The menu is read by people comparing columns; one padding slip misaligns it.
TEST(EndpointMenu, RendersExactText) {
  // The second address is 38 characters long, close to the 39 of a full IPv6 address, and shows
  // that the column is wide enough. The third has two zero runs of equal length,
  // 2001:db8:0:0:1:0:0:1, of which the first is shortened, so it is printed as 2001:db8::1:0:0:1
  // and not as it was typed.
  const std::vector<EndpointCandidate> candidates = {
      cand("tailscale0", "Tailscale", "100.101.102.103"),
      cand("en0", "Wi-Fi", "2001:db8:1234:5678:9abc:def0:1234:5678"),
      cand("eth0", "Ethernet", "2001:db8:0:0:1::1"),
  };
  EXPECT_EQ(render_menu(candidates),
            "Choose how Ostrel will reach this host:\n\n"
            "  1. Tailscale    100.101.102.103                         tailscale0\n"
            "  2. Wi-Fi        2001:db8:1234:5678:9abc:def0:1234:5678  en0\n"
            "  3. Ethernet     2001:db8::1:0:0:1                       eth0\n"
            "  4. Public/other Enter a public IP address or hostname\n"
            "\nSelection [1]: ");
  // The manual entry is numbered one past the candidates. With none, it is entry 1 and therefore
  // what Enter selects.
  EXPECT_EQ(render_menu({}),
            "Choose how Ostrel will reach this host:\n\n"
            "  1. Public/other Enter a public IP address or hostname\n"
            "\nSelection [1]: ");
}

// Any local user can name a tunnel; its name must not act on the terminal.
TEST(EndpointMenu, InterfaceNamesAreCleaned) {
  const auto menu = render_menu({cand("tun\x1b[2J\u202E0", "Network", "10.1.2.3")});
  EXPECT_NE(menu.find("  1. Network      10.1.2.3                                tun[2J0\n"), std::string::npos)
      << menu;
}

// Lenient parsing would turn a typo into a wrong endpoint.
TEST(EndpointMenu, ParsesSelectionStrictly) {
  constexpr const char* not_number = "selection must be a number";
  constexpr const char* outside = "selection is outside the displayed range";
  // Picks count from 1, and count + 1 stands for the manual entry, so with two candidates 3 is
  // accepted and 4 is not. The two errors separate text that is no number from a number out of
  // range: 18446744073709551615 still fits 64 bits and is out of range, while one more overflows
  // and is no number. Rows with an error leave pick at 0, which is not compared.
  const struct { const char* why; const char* answer; size_t count; size_t pick; const char* error; } cases[] = {
      {"empty is the first entry", "", 2, 1, nullptr},
      {"blank is empty", "  \t", 2, 1, nullptr},
      {"plus sign allowed", "+2", 2, 2, nullptr},
      {"trailing spaces trimmed", "2  ", 2, 2, nullptr},
      {"carriage return trimmed", "2\r", 2, 2, nullptr},
      {"leading zero", "02", 2, 2, nullptr},
      {"one past the list is manual", "3", 2, 3, nullptr},
      {"manual with no candidates", "1", 0, 1, nullptr},
      {"past manual", "4", 2, 0, outside},
      {"zero refused", "0", 2, 0, outside},
      {"plus zero refused", "+0", 2, 0, outside},
      {"largest u64 is a number", "18446744073709551615", 2, 0, outside},
      {"u64 overflow", "18446744073709551616", 2, 0, not_number},
      {"minus", "-1", 2, 0, not_number},
      {"word", "two", 2, 0, not_number},
      {"lone plus", "+", 2, 0, not_number},
      {"lone minus", "-", 2, 0, not_number},
      {"double plus", "++1", 2, 0, not_number},
      {"inner space", "1 2", 2, 0, not_number},
      {"digit then letter", "1a", 2, 0, not_number},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse_selection(c.answer, c.count);
    if (c.error) {
      EXPECT_EQ(error_text(got), c.error);
    } else {
      // 0 is no valid pick, so an unexpected error cannot pass as a match, and its text is printed
      // with the failure.
      EXPECT_EQ(got.value_or(0), c.pick) << error_text(got);
    }
  }
}

// The host goes into the pairing code verbatim; anything the phone's SSH
// client could not use must be refused up front.
TEST(HostNameRule, TrimsAndRefuses) {
  constexpr const char* refused = "SSH hostname must be printable ASCII without whitespace";
  // The longest accepted host. It must stay alive as long as the table, because the 253-byte row
  // keeps a pointer into this string.
  const std::string longest(253, 'a');
  // A null host means refusal. The bounds are tested from both sides: 253 bytes pass and 254 do
  // not, and DEL (0x7F) is the first byte after the last printable one, 0x7E. White space is
  // removed at the ends before the check, so only inner spaces and tabs are refused, and text that
  // trims to nothing counts as empty.
  const struct { const char* why; std::string text; const char* host; } cases[] = {
      {"spaces around are trimmed", "  host.example  ", "host.example"},
      {"line ending trimmed", "host.example\r\n", "host.example"},
      {"IPv6 literal as typed", "fd7a:115c::1", "fd7a:115c::1"},
      {"253 bytes", longest, longest.c_str()},
      {"254 bytes", longest + "a", nullptr},
      {"inner space", "my host", nullptr},
      {"inner tab", "my\thost", nullptr},
      {"non-ASCII letter", "h\xc3\xb6st", nullptr},
      {"control character", "host\x01", nullptr},
      {"DEL", "host\x7f", nullptr},
      {"empty", "", nullptr},
      {"only spaces", "   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = check_host_name(c.text);
    if (c.host) {
      EXPECT_EQ(got.value_or("<error>"), c.host);
    } else {
      EXPECT_EQ(error_text(got), refused);
    }
  }
}

// A port typo would advertise a port nothing listens on.
TEST(SshPort, ParsesAnswersAndChecksOption) {
  constexpr const char* refused = "SSH port must be a number from 1 to 65535";
  // Port 0 is itself refused, so it is free to mean "an error is expected" in this table. 65536 is
  // the first number past 16 bits; cut down to 16 bits it would become 0, and the longer number
  // checks that overflow is refused too.
  const struct { const char* why; const char* answer; uint16_t port; } cases[] = {
      {"Enter takes the default", "", 22},
      {"spaces only take the default", "  ", 22},
      {"plus sign", "+2222", 2222},
      {"lowest", "1", 1},
      {"highest", "65535", 65535},
      {"zero", "0", 0},
      {"past 16 bits", "65536", 0},
      {"huge", "99999999999999999999999", 0},
      {"negative", "-22", 0},
      {"letters", "ssh", 0},
      {"lone plus", "+", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse_port(c.answer);
    if (c.port != 0) {
      EXPECT_EQ(got.value_or(0), c.port) << error_text(got);
    } else {
      EXPECT_EQ(error_text(got), refused);
    }
  }
  // The option's value arrives as a number, not as typed text, so it has its own check. It gives
  // the same message and the same range, tested here at both ends.
  EXPECT_EQ(error_text(check_ssh_port(0)), refused);
  EXPECT_EQ(check_ssh_port(1).value_or(0), 1);
  EXPECT_EQ(check_ssh_port(65535).value_or(0), 65535);
}

// An answer is a line a person types; an endless paste is refused, not held.
TEST(SshPort, RefusesAnOverlongAnswer) {
  // 5000 digits with no line feed pass the 4096-byte limit before the input ends. The expected
  // message is the one about length, not the port rule and not end of input.
  PipeConsole io(std::string(5000, '2'));
  EXPECT_EQ(error_text(ask_ssh_port(io.console())), "the answer is longer than 4096 bytes");
}

// The prompt text and the answer travel on different descriptors.
TEST(SshPort, AsksOnStandardError) {
  PipeConsole io("+2222\n");
  EXPECT_EQ(ask_ssh_port(io.console()).value_or(0), 2222);
  EXPECT_EQ(io.err_text(), "SSH port [22]: ");
}

// A typo at the port prompt is asked again; Enter takes the default given
// (an SSH session's own port).
TEST(SshPort, TyposAreAskedAgain) {
  // What is printed between two prompts: the port error, the invitation to try again and a line
  // feed. The error returned to the caller is the bare text, without that ending.
  constexpr std::string_view refused = "SSH port must be a number from 1 to 65535; try again\n";
  const struct {
    const char* why;
    const char* input;
    uint16_t default_port;
    uint16_t port;  // 0: the error is expected
    std::string prompts;
    // Rows that leave this out expect the port rule's own message; the rows that run out of input
    // replace it. Rows that expect a port do not use it.
    std::string_view error = "SSH port must be a number from 1 to 65535";
  } cases[] = {
      {"one typo", "22x\n2222\n", 22, 2222, fmt::format("SSH port [22]: {}SSH port [22]: ", refused)},
      {"the session's port as default", "\n", 2200, 2200, "SSH port [2200]: "},
      {"three typos", "a\nb\nc\n22\n", 22, 0,
       fmt::format("SSH port [22]: {0}SSH port [22]: {0}SSH port [22]: ", refused)},
      {"end of input after a typo", "0\n", 22, 0, fmt::format("SSH port [22]: {}SSH port [22]: ", refused),
       "cancelled: end of input"},
      {"end of input at once is no default", "", 22, 0, "SSH port [22]: ", "cancelled: end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PipeConsole io(c.input);
    const auto got = ask_ssh_port(io.console(), c.default_port);
    if (c.port != 0) {
      EXPECT_EQ(got.value_or(0), c.port) << error_text(got);
    } else {
      EXPECT_EQ(error_text(got), c.error);
    }
    // Read after the call has returned, because err_text() closes the descriptor the prompts are
    // written to.
    EXPECT_EQ(io.err_text(), c.prompts);
  }
}

// The whole dialogue: what is chosen, what is prompted, and end of input.
TEST(ChooseEndpoint, ReadsSelectionAndManualHost) {
  // Both entries share an interface and a label, so just the address tells which was chosen. The
  // second is written with spare zeros to show that the endpoint carries the shortened form,
  // 2001:db8::20.
  const std::vector<EndpointCandidate> two = {
      cand("en0", "Wi-Fi", "192.168.1.20"),
      cand("en0", "Wi-Fi", "2001:db8:0:0::20"),
  };
  // The menu's exact text is checked in RendersExactText, so it is taken from render_menu here and
  // these rows test what follows it.
  const std::string menu_two = render_menu(two);
  const std::string menu_none = render_menu({});
  // After a wrong answer the error and a short prompt are printed, and the menu itself is not
  // drawn again.
  const auto again = [](std::string_view error) { return fmt::format("{}; try again\nSelection [1]: ", error); };
  const struct {
    const char* why;
    std::vector<EndpointCandidate> candidates;
    const char* input;
    AdvertisedEndpoint endpoint;  // empty label: an error is expected
    const char* error;
    std::string prompts;
  } cases[] = {
      // End of input (Ctrl-D) is a cancel, wherever it comes.
      {"end of input at the menu", two, "", {}, "cancelled: end of input", menu_two},
      {"IPv6 host in compressed form", two, "2\n", {"Wi-Fi", "en0", "2001:db8::20"}, nullptr,
       menu_two},
      {"manual entry trims the host", two, "3\n  host.example \n",
       {"Public/other", "manual", "host.example"}, nullptr, menu_two + "Public IP or hostname: "},
      {"no candidates: Enter goes to manual", {}, "\n203.0.113.9\n",
       {"Public/other", "manual", "203.0.113.9"}, nullptr, menu_none + "Public IP or hostname: "},
      {"end of input at the host prompt", {}, "\n", {}, "cancelled: end of input", menu_none + "Public IP or hostname: "},
      // A typo is said and asked again, at most three answers in all.
      {"a typo, then a good answer", two, "x\n2\n", {"Wi-Fi", "en0", "2001:db8::20"}, nullptr,
       menu_two + again("selection must be a number")},
      {"three wrong answers end with the last error", two, "4\nhost\n0\n1\n", {},
       "selection is outside the displayed range",
       menu_two + again("selection is outside the displayed range") + again("selection must be a number")},
      {"end of input after a typo", two, "4\n", {}, "cancelled: end of input",
       menu_two + again("selection is outside the displayed range")},
      {"a bad host is asked again", {}, "\na b\nhost.example\n", {"Public/other", "manual", "host.example"},
       nullptr,
       menu_none + "Public IP or hostname: SSH hostname must be printable ASCII without whitespace; try again\n"
                   "Public IP or hostname: "},
      {"a loopback host is taken with a warning", {}, "\n127.0.0.1\n", {"Public/other", "manual", "127.0.0.1"},
       nullptr,
       menu_none + "Public IP or hostname: warning: 127.0.0.1 is a loopback address: a phone cannot reach "
                   "this host through it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PipeConsole io(c.input);
    const auto got = choose_endpoint(c.candidates, io.console());
    if (c.error) {
      EXPECT_EQ(error_text(got), c.error);
    } else {
      // An error becomes an endpoint with empty fields, which matches none of the expected ones,
      // and its text is printed with the failure.
      EXPECT_EQ(got.value_or(AdvertisedEndpoint{}), c.endpoint) << error_text(got);
    }
    EXPECT_EQ(io.err_text(), c.prompts);
  }
}

// The echo service is asked only when its entry is chosen; when it knows
// nothing, the address is typed instead.
TEST(ChooseEndpoint, PublicEntryAsksTheServiceOnlyWhenChosen) {
  const std::vector<EndpointCandidate> one = {cand("en0", "Wi-Fi", "192.168.1.20")};
  int asked = 0;
  std::optional<sys::InterfaceAddress> answer = sys::InterfaceAddress{"echo.example", ip("203.0.113.7")};
  // The lookup captures both locals by reference: asked counts the calls, and changing answer
  // later changes what the same lookup returns.
  const PublicLookup lookup{"echo.example", [&] {
                              ++asked;
                              return answer;
                            }};
  // The service's entry goes between the interfaces and the manual entry, so with one candidate it
  // is number 2 and the manual entry moves from 2 to 3.
  const std::string menu = render_menu(one, "echo.example");
  EXPECT_EQ(menu,
            "Choose how Ostrel will reach this host:\n\n"
            "  1. Wi-Fi        192.168.1.20                            en0\n"
            "  2. Public       Ask echo.example for this host's public address\n"
            "  3. Public/other Enter a public IP address or hostname\n"
            "\nSelection [1]: ");
  {
    PipeConsole io("\n");
    EXPECT_EQ(choose_endpoint(one, io.console(), &lookup).value_or(AdvertisedEndpoint{}),
              (AdvertisedEndpoint{"Wi-Fi", "en0", "192.168.1.20"}));
    // Drawing the menu and taking the default must not have called the service.
    EXPECT_EQ(asked, 0);
  }
  {
    PipeConsole io("2\n");
    // The endpoint is labelled Public, names the service where an interface name would be, and
    // carries the address the service returned.
    EXPECT_EQ(choose_endpoint(one, io.console(), &lookup).value_or(AdvertisedEndpoint{}),
              (AdvertisedEndpoint{"Public", "echo.example", "203.0.113.7"}));
    EXPECT_EQ(asked, 1);
  }
  {
    // From here on the lookup finds no address. Choosing entry 2 then prints a warning and goes on
    // to the host prompt, which reads the second line, and the result is an ordinary manual
    // endpoint.
    answer.reset();
    PipeConsole io("2\nhost.example\n");
    EXPECT_EQ(choose_endpoint(one, io.console(), &lookup).value_or(AdvertisedEndpoint{}),
              (AdvertisedEndpoint{"Public/other", "manual", "host.example"}));
    EXPECT_EQ(io.err_text(), menu +
                                 "warning: could not learn this host's public address from echo.example; type it "
                                 "instead\nPublic IP or hostname: ");
  }
}

// Inside an SSH session, the session's server address and port.
TEST(SessionEndpoint, FromTheServerHalfOfSshConnection) {
  // The fields are client address, client port, server address and server port. The last two are
  // wanted, since that is the address the session itself was reached at.
  const auto got = session_endpoint(std::string("192.168.1.23 50122 192.168.1.5 2222"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address, ip("192.168.1.5"));
  EXPECT_EQ(got->port, 2222);
  // No value at all and a value without its server half both give no endpoint, rather than an
  // error.
  EXPECT_FALSE(session_endpoint(std::nullopt));
  EXPECT_FALSE(session_endpoint(std::string("192.168.1.23 50122")));
}

// --advertise-host skips the menu entirely but still obeys the host-name rule.
TEST(SelectEndpoint, AdvertiseHostSkipsMenu) {
  // Nothing to read: if the menu were shown after all, it would meet end of input and return the
  // cancelled error instead of an endpoint.
  PipeConsole io("");
  const auto got = select_endpoint(std::string(" fd7a:115c::1 "), io.console());
  EXPECT_EQ(got.value_or(AdvertisedEndpoint{}),
            (AdvertisedEndpoint{"Specified", "--advertise-host", "fd7a:115c::1"}));
  // A bad option value fails at once, because there is no prompt at which to ask again.
  EXPECT_EQ(error_text(select_endpoint(std::string("a b"), io.console())),
            "SSH hostname must be printable ASCII without whitespace");
  // Covers both calls above: neither the accepted nor the refused value printed a menu, a prompt
  // or a warning.
  EXPECT_EQ(io.err_text(), "");
}

}  // namespace
}  // namespace ostlink::serve
