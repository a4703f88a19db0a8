// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "run.hpp"

#include "commands/exchange.hpp"
#include "commands/inspect.hpp"
#include "commands/list_remove.hpp"
#include "commands/request.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/envelope.hpp"
#include "protocol/utf8.hpp"
#include "serve/display.hpp"
#include "serve/session.hpp"
#include "sys/fd.hpp"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostlink {
namespace {

// A key line is at most 4096 bytes; its file may add one line ending. Reading
// stops one byte later, so /dev/zero or a huge file is refused, not swallowed.
constexpr size_t kMaxPublicKeyFileBytes = 4096 + 2;
// The longest pairing code and one line ending.
constexpr size_t kMaxCodeInputBytes = protocol::kMaxCodeLength + 2;

// A code typed or pasted ends in a line ending that is not part of it. Only
// that is removed: the Base45 alphabet holds a space, so trimming blanks
// could change a valid code.
std::string without_line_ending(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

Result<std::string> code_too_long(std::string_view source) {
  return message_error(fmt::format("{} holds more than a pairing code (at most {} characters)", source,
                                   protocol::kMaxCodeLength));
}

// One line from standard input: a terminal user ends the paste with Enter,
// a pipe may end without one.
Result<std::string> read_code_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = sys::read_some(fd, {&c, 1});
    if (!n) return std::unexpected(n.error().about("cannot read the pairing code from standard input"));
    if (*n == 0 || c == '\n') return without_line_ending(std::move(line));
    if (line.size() == kMaxCodeInputBytes) return code_too_long("standard input");
    line += c;
  }
}

// A small input file, read whole up to `limit` bytes; nullopt when it holds
// more, so /dev/zero or a huge file is refused, not swallowed.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, size_t limit) {
  const auto what = fmt::format("cannot read {}", path.string());
  // Without O_NONBLOCK a FIFO with no writer would hold the open for ever; a
  // device or a FIFO is never a key or a code someone saved.
  auto fd = sys::open(path.string(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error().about(what));
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error().about(what));
  if (!S_ISREG(st->st_mode)) return message_error(fmt::format("{} is not a regular file", path.string()));
  auto text = sys::read_bounded(fd->get(), limit);
  if (!text) return std::unexpected(text.error().about(what));
  return std::move(*text);
}

Result<std::string> read_code_file(const std::filesystem::path& path) {
  auto text = read_small_file(path, kMaxCodeInputBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return code_too_long(path.string());
  return without_line_ending(std::move(**text));
}

// --code on the command line is taken exactly as given.
Result<std::string> pairing_code_text(const RequestArgs& args) {
  auto code = args.code_file ? read_code_file(*args.code_file)
              : *args.code == "-" ? read_code_line(STDIN_FILENO)
                                  : Result<std::string>(*args.code);
  // Nothing at all is a slip of the person, not a code of another version.
  if (code && code->find_first_not_of(" \t\r\n") == std::string::npos) {
    return message_error("no pairing code was given");
  }
  return code;
}

Result<std::string> read_public_key_file(const std::filesystem::path& path) {
  auto text = read_small_file(path, kMaxPublicKeyFileBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    return message_error(fmt::format("{} is too large for an OpenSSH public key (more than {} bytes)",
                                     path.string(), kMaxPublicKeyFileBytes));
  }
  if (!protocol::is_valid_utf8(**text)) {
    return std::unexpected(
        sys::IoError::custom("stream did not contain valid UTF-8").about(fmt::format("cannot read {}", path.string())));
  }
  return std::move(**text);
}

// The order matters: a bad pairing code is reported even when the key file is
// missing too.
asio::awaitable<Result<void>> run_request(Runtime runtime, RequestArgs args) {
  auto code = pairing_code_text(args);
  if (!code) co_return std::unexpected(code.error());
  auto envelope = protocol::decode_envelope(*code);
  if (!envelope) co_return std::unexpected(envelope.error());
  auto text = read_public_key_file(args.public_key);
  if (!text) co_return std::unexpected(text.error());
  auto key = protocol::parse_bare_public_key(*text);
  if (!key) {
    // The commonest slip: the file without ".pub".
    if (text->find("PRIVATE KEY-----") != std::string::npos) {
      const std::string given = args.public_key.string();
      // ssh-keygen writes the public half beside the private one, with
      // ".pub" added; a ".pub" that holds a private key has no such twin.
      co_return message_error(
          given.ends_with(".pub")
              ? fmt::format("{} holds a private key; pass the public key file that ssh-keygen wrote beside it", given)
              : fmt::format("{} is a private key; pass the public key file ({}.pub)", given, given));
    }
    co_return std::unexpected(key.error());
  }
  co_return co_await run_request_client(runtime, std::move(*envelope), std::move(key->line),
                                        std::move(args.device_name));
}

}  // namespace

asio::awaitable<Result<void>> run(Runtime runtime, Cli cli, Environment env) {
  if (!cli.command) cli.command = ServeArgs{};
  auto& command = *cli.command;
  if (auto* serve = std::get_if<ServeArgs>(&command)) {
    co_return co_await serve::run_serve(runtime, std::move(*serve), std::move(env));
  }
  if (auto* request = std::get_if<RequestArgs>(&command)) {
    co_return co_await run_request(runtime, std::move(*request));
  }
  if (auto* inspect = std::get_if<InspectArgs>(&command)) {
    co_return run_inspect(inspect->code);
  }
  if (auto* list = std::get_if<ListArgs>(&command)) {
    auto now = serve::unix_time_now();
    if (!now) co_return std::unexpected(now.error());
    co_return run_list(*list, env, sys::Console{}, *now);
  }
  if (auto* remove = std::get_if<RemoveArgs>(&command)) {
    auto now = serve::unix_time_now();
    if (!now) co_return std::unexpected(now.error());
    co_return run_remove(*remove, env, sys::Console{}, *now);
  }
  co_return co_await run_exchange(runtime, std::get<ExchangeArgs>(std::move(command)), env.ssh_connection_value);
}

}  // namespace ostlink
