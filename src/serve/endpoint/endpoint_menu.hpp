#pragma once
// The numbered endpoint menu and the answers typed at it and at the port
// prompt. Answers are parsed strictly (a stray letter is an error, not a
// default), because a wrong endpoint yields a pairing code that cannot work.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "serve/endpoint/endpoint.hpp"
#include "serve/endpoint/interface_filter.hpp"
#include "sys/console.hpp"

namespace ostlink::serve {

inline constexpr uint16_t kDefaultSshPort = 22;

// A typed answer without surrounding white space (Unicode white space when the
// line is UTF-8, ASCII white space otherwise).
std::string_view trim_answer(std::string_view line);

// The menu and the selection prompt, exactly as written to the terminal.
std::string render_menu(const std::vector<EndpointCandidate>& candidates);

// The chosen menu number, 1 to `count` + 1, where `count` + 1 is manual entry.
// An empty answer is 1; 0 is refused like any number past the menu.
Result<size_t> parse_selection(std::string_view answer, size_t count);

// An empty answer is the default port.
Result<uint16_t> parse_port(std::string_view answer);

// Shows the menu on `console.err`, reads the choice and, for manual entry,
// the typed host.
Result<AdvertisedEndpoint> choose_endpoint(const std::vector<EndpointCandidate>& candidates,
                                           const sys::Console& console);

}  // namespace ostlink::serve
