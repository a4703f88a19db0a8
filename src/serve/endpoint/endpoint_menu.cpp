#include "serve/endpoint/endpoint_menu.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::serve {
namespace {

constexpr size_t kMaxInterfaceColumns = 80;

// An optional "+" and decimal digits only, fitting in 64 bits; from_chars
// alone would also take a "-" or stop quietly at the first letter.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Interface names come from the system, where any local user may name a
// tunnel or bridge; they reach the terminal like any other outside text.
std::string shown_interface(std::string_view name) {
  return protocol::terminal_label(name, kMaxInterfaceColumns);
}

}  // namespace

std::string_view trim_answer(std::string_view line) {
  if (protocol::is_valid_utf8(line)) return protocol::trim_unicode(line);
  return protocol::trim_ascii(line);
}

std::string render_menu(const std::vector<EndpointCandidate>& candidates) {
  std::string menu = "Choose how Ostrel will reach this host:\n\n";
  size_t number = 1;
  for (const auto& c : candidates) {
    menu += fmt::format("  {}. {:<12} {:<39} {}\n", number++, c.label, address_text(c.address),
                        shown_interface(c.interface_name));
  }
  menu += fmt::format("  {}. {:<12} Enter a public IP address or hostname\n", number,
                      "Public/other");
  menu += "\nSelection [1]: ";
  return menu;
}

Result<size_t> parse_selection(std::string_view answer, size_t count) {
  answer = trim_answer(answer);
  if (answer.empty()) return 1;
  const auto number = parse_unsigned(answer);
  if (!number) return message_error("selection must be a number");
  if (*number == 0 || *number > count + 1) {
    return message_error("selection is outside the displayed range");
  }
  return static_cast<size_t>(*number);
}

Result<uint16_t> parse_port(std::string_view answer) {
  answer = trim_answer(answer);
  if (answer.empty()) return kDefaultSshPort;
  const auto number = parse_unsigned(answer);
  if (!number || *number == 0 || *number > 65535) {
    return message_error("SSH port must be a number from 1 to 65535");
  }
  return static_cast<uint16_t>(*number);
}

Result<AdvertisedEndpoint> choose_endpoint(const std::vector<EndpointCandidate>& candidates,
                                           const sys::Console& console) {
  if (auto r = console.write_err(render_menu(candidates)); !r) return std::unexpected(r.error());
  auto line = console.read_line();
  if (!line) return std::unexpected(line.error());
  auto selection = parse_selection(*line, candidates.size());
  if (!selection) return std::unexpected(selection.error());
  if (*selection <= candidates.size()) {
    const auto& c = candidates[*selection - 1];
    return AdvertisedEndpoint{c.label, shown_interface(c.interface_name), address_text(c.address)};
  }
  if (auto r = console.write_err("Public IP or hostname: "); !r) return std::unexpected(r.error());
  auto typed = console.read_line();
  if (!typed) return std::unexpected(typed.error());
  auto host = check_host_name(*typed);
  if (!host) return std::unexpected(host.error());
  return AdvertisedEndpoint{"Public/other", "manual", std::move(*host)};
}

}  // namespace ostlink::serve
