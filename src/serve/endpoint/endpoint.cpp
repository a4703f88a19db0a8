#include "serve/endpoint/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "serve/endpoint/endpoint_menu.hpp"
#include "serve/endpoint/interface_filter.hpp"
#include "serve/endpoint/public_ip.hpp"
#include "sys/interfaces.hpp"

namespace ostlink::serve {

Result<std::string> check_host_name(std::string_view text) {
  const std::string_view host = trim_answer(text);
  // The host goes into the pairing code and onto the phone's command line of
  // ssh; anything outside 0x21-0x7E could not travel there unchanged.
  const bool printable =
      std::ranges::all_of(host, [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (host.empty() || host.size() > 253 || !printable) {
    return message_error("SSH hostname must be printable ASCII without whitespace");
  }
  return std::string(host);
}

Result<AdvertisedEndpoint> select_endpoint(const std::optional<std::string>& advertise_host,
                                           const sys::Console& console) {
  if (advertise_host) {
    auto host = check_host_name(*advertise_host);
    if (!host) return std::unexpected(host.error());
    return AdvertisedEndpoint{"Specified", "--advertise-host", std::move(*host)};
  }
  auto interfaces = sys::list_interface_addresses();
  if (!interfaces) return std::unexpected(interfaces.error());
  return choose_endpoint(build_candidates(*interfaces, lookup_public_ip()), console);
}

Result<uint16_t> ask_ssh_port(const sys::Console& console) {
  if (auto r = console.write_err(fmt::format("SSH port [{}]: ", kDefaultSshPort)); !r) {
    return std::unexpected(r.error());
  }
  auto line = console.read_line();
  if (!line) return std::unexpected(line.error());
  return parse_port(*line);
}

Result<uint16_t> check_ssh_port(uint16_t port) {
  if (port == 0) return message_error("SSH port must be a number from 1 to 65535");
  return port;
}

}  // namespace ostlink::serve
