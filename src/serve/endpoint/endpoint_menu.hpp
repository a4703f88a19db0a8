// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The numbered endpoint menu and the answers typed at it and at the port
// prompt. Answers are parsed strictly (a stray letter is an error, not a
// default), because a wrong endpoint yields a pairing code that cannot work.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "serve/endpoint/endpoint.hpp"
#include "serve/endpoint/interface_filter.hpp"
#include "sys/console.hpp"

namespace ostlink::serve {

inline constexpr uint16_t kDefaultSshPort = 22;

// A typed answer without surrounding white space (Unicode white space when the
// line is UTF-8, ASCII white space otherwise).
std::string_view trim_answer(std::string_view line);

// The menu entry that asks an outside echo service for the host's public
// address. Nothing is asked of it unless the host user picks that entry.
struct PublicLookup {
  std::string service;  // its host name, as the entry shows it
  std::function<std::optional<sys::InterfaceAddress>()> lookup;
};

// The menu and the selection prompt, exactly as written to the terminal.
// With `public_service`, the entry that asks it comes before manual entry.
std::string render_menu(const std::vector<EndpointCandidate>& candidates, std::string_view public_service = {});

// A wrong answer at the menu, the host prompt or the port prompt is said and
// asked again, up to this many answers in all; the last error then ends the
// run.
inline constexpr int kMaxAnswers = 3;

// The chosen menu number, 1 to `count` + 1, where `count` + 1 is manual entry.
// An empty answer is 1; 0 is refused like any number past the menu.
Result<size_t> parse_selection(std::string_view answer, size_t count);

// An empty answer is the default port.
Result<uint16_t> parse_port(std::string_view answer, uint16_t default_port = kDefaultSshPort);

// Reads one answer after another until `parse` takes one, at most kMaxAnswers
// of them. A wrong one is said on `console.err` with `prompt` again; the
// prompt before the first answer is the caller's. End of input is an
// AppError::EndOfInput, whatever came before it.
template <class T, class Parse>
Result<T> ask_until_valid(const sys::Console& console, std::string_view prompt, Parse&& parse) {
  for (int answers = 1;; ++answers) {
    auto line = console.read_line_or_end();
    if (!line) return std::unexpected(line.error());
    // Ctrl-D: the person wants out, not the default answer.
    if (!*line) return std::unexpected(AppError(AppError::EndOfInput{}));
    Result<T> parsed = parse(**line);
    if (parsed || answers == kMaxAnswers) return parsed;
    if (auto r = console.write_err(fmt::format("{}; try again\n{}", parsed.error().text(), prompt)); !r) {
      return std::unexpected(r.error());
    }
  }
}

// Shows the menu on `console.err`, reads the choice and, for manual entry,
// the typed host.
Result<AdvertisedEndpoint> choose_endpoint(const std::vector<EndpointCandidate>& candidates,
                                           const sys::Console& console, const PublicLookup* lookup = nullptr);

}  // namespace ostlink::serve
