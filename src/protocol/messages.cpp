// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/messages.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

using Json = nlohmann::json;

// ---- Writing ---------------------------------------------------------------

// The minimal escaping peers expect byte for byte: only what JSON requires is
// escaped, "/" and non-ASCII stay as they are. A byte sequence that is not
// UTF-8 becomes U+FFFD so the line is always valid JSON.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Repairing first lets the loop copy bytes from 0x80 up unchanged, knowing they form whole
  // characters.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<uint8_t>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes the members in the order they are added, absent ones left out.
class ObjectWriter {
 public:
  // The opening brace is written at once, and begin relies on it: a length above 1 means a member
  // is already there and a comma is due.
  ObjectWriter() : out_("{") {}
  void string(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    begin(name);
    append_string(out_, *value);
  }
  void boolean(std::string_view name, std::optional<bool> value) {
    if (!value) return;
    begin(name);
    out_ += *value ? "true" : "false";
  }
  // Callable only on an rvalue, because it gives the buffer away and the writer is finished
  // afterwards. Line breaks inside values are escaped, so the newline added here is the only raw
  // one in the message.
  std::string line() && { return std::move(out_) + "}\n"; }

 private:
  void begin(std::string_view name) {
    if (out_.size() > 1) out_ += ',';
    append_string(out_, name);
    out_ += ':';
  }
  std::string out_;
};

// ---- Reading ---------------------------------------------------------------

std::unexpected<JsonError> json_error(std::string text) { return std::unexpected(JsonError{std::move(text)}); }

// Parses one JSON object or array with only JSON whitespace around it.
// nlohmann keeps the last of two equal member names without a word, so the
// top-level names are watched as they are read.
std::expected<Json, JsonError> parse_message(std::string_view text) {
  // The library would also skip a byte-order mark, which is not whitespace.
  const auto first = text.find_first_not_of(" \t\n\r");
  // Bare values such as `true` or `"x"` are refused here, so Members only has to deal with an
  // object or an array.
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
    return json_error("expected a JSON object or array");
  }
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  const auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 covers the members of the outermost object. Names repeated inside nested objects are
    // not noticed, and the array form has no names at this depth.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get_ref<const std::string&>()).second && !repeated) {
        repeated = parsed.get_ref<const std::string&>();
      }
    }
    // Returning false would make the library drop the element from the result; the callback only
    // observes.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    // Reported only once the whole text has parsed, so a syntax error takes precedence over a
    // repeated name. With several repeats, the first one found is named.
    if (repeated) return json_error(fmt::format("duplicate field `{}`", *repeated));
    return value;
  } catch (const Json::exception& e) {
    // The library reports bad syntax, including text after the closing bracket, by throwing. The
    // exception is turned into an error value here, so callers have just one kind of failure to
    // handle.
    return json_error(e.what());
  }
}

// The members of a message, by name (object form) or by position (array
// form); nullptr when a member is absent.
class Members {
 public:
  // The array form must have exactly `count` elements, which is what lets get index it without a
  // bounds check. The object form may have extra members; they are ignored because nobody asks for
  // them.
  static std::expected<Members, JsonError> of(const Json& root, std::string_view message, size_t count) {
    if (root.is_array() && root.size() != count) {
      return json_error(fmt::format("invalid length {}, expected {} with {} elements", root.size(), message, count));
    }
    return Members(root);
  }

  // The pointer leads into the parsed document and is valid only as long as that is. The index
  // must be below the count given to `of`, and must match the member's place in the array form.
  const Json* get(std::string_view name, size_t index) const {
    if (root_.is_array()) return &root_[index];
    const auto it = root_.find(name);
    return it == root_.end() ? nullptr : &*it;
  }

 private:
  explicit Members(const Json& root) : root_(root) {}
  // A reference, not a copy: the document must outlive this object. The readers below keep it in a
  // local variable declared first.
  const Json& root_;
};

// An absent member and a member of the wrong type give different messages. A JSON null counts as
// the wrong type here, unlike in the optional readers.
std::expected<std::string, JsonError> required_string(const Json* v, std::string_view name) {
  if (v == nullptr) return json_error(fmt::format("missing field `{}`", name));
  if (!v->is_string()) return json_error(fmt::format("invalid type for `{}`: expected a string", name));
  return v->get_ref<const std::string&>();
}

std::expected<bool, JsonError> required_bool(const Json* v, std::string_view name) {
  if (v == nullptr) return json_error(fmt::format("missing field `{}`", name));
  if (!v->is_boolean()) return json_error(fmt::format("invalid type for `{}`: expected a boolean", name));
  return v->get<bool>();
}

// null reads as absent, like a member that is not there.
std::expected<std::optional<std::string>, JsonError> optional_string(const Json* v, std::string_view name) {
  // This nullopt is a success that holds no value, not an error; only a value of the wrong type
  // fails.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return json_error(fmt::format("invalid type for `{}`: expected a string", name));
  return v->get_ref<const std::string&>();
}

std::expected<std::optional<bool>, JsonError> optional_bool(const Json* v, std::string_view name) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return json_error(fmt::format("invalid type for `{}`: expected a boolean", name));
  return v->get<bool>();
}

}  // namespace

// The initializer is positional: approved, fingerprint, already_present, code, message. An
// approval leaves the last two absent, so write_response omits them.
EnrollmentResponse make_approval(std::string fingerprint, bool already_present) {
  return EnrollmentResponse{true, std::move(fingerprint), already_present, std::nullopt, std::nullopt};
}

// The mirror image of make_approval: fingerprint and already_present stay absent, and the line has
// the form {"approved":false,"code":"...","message":"..."}.
EnrollmentResponse make_refusal(std::string_view code, std::string_view message) {
  return EnrollmentResponse{false, std::nullopt, std::nullopt, std::string(code), std::string(message)};
}

// The order of the calls is the order on the wire, and it matches the positions read_request uses
// for the array form.
std::string write_request(const EnrollmentRequest& request) {
  ObjectWriter w;
  w.string("device_name", request.device_name);
  w.string("public_key", request.public_key);
  return std::move(w).line();
}

std::string write_response(const EnrollmentResponse& response) {
  ObjectWriter w;
  w.boolean("approved", response.approved);
  w.string("fingerprint", response.fingerprint);
  w.boolean("already_present", response.already_present);
  w.string("code", response.code);
  w.string("message", response.message);
  return std::move(w).line();
}

// Accepts {"device_name":"a","public_key":"b"} as well as ["a","b"]. Fields are checked in order
// and the first failure is returned. Only the JSON types are checked here; the content of the key
// is not looked at.
std::expected<EnrollmentRequest, JsonError> read_request(std::string_view text) {
  const auto root = parse_message(text);
  if (!root) return std::unexpected(root.error());
  const auto members = Members::of(*root, "struct EnrollmentRequest", 2);
  if (!members) return std::unexpected(members.error());

  auto device_name = required_string(members->get("device_name", 0), "device_name");
  if (!device_name) return std::unexpected(device_name.error());
  auto public_key = required_string(members->get("public_key", 1), "public_key");
  if (!public_key) return std::unexpected(public_key.error());
  return EnrollmentRequest{std::move(*device_name), std::move(*public_key)};
}

// Only `approved` is required. The array form still needs all five places, with null for an absent
// value: [false,null,null,"c","m"]. The fields are not checked against each other, so an approval
// without a fingerprint is also returned as read.
std::expected<EnrollmentResponse, JsonError> read_response(std::string_view text) {
  const auto root = parse_message(text);
  if (!root) return std::unexpected(root.error());
  const auto members = Members::of(*root, "struct EnrollmentResponse", 5);
  if (!members) return std::unexpected(members.error());

  const auto approved = required_bool(members->get("approved", 0), "approved");
  if (!approved) return std::unexpected(approved.error());
  auto fingerprint = optional_string(members->get("fingerprint", 1), "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const auto already_present = optional_bool(members->get("already_present", 2), "already_present");
  if (!already_present) return std::unexpected(already_present.error());
  auto code = optional_string(members->get("code", 3), "code");
  if (!code) return std::unexpected(code.error());
  auto message = optional_string(members->get("message", 4), "message");
  if (!message) return std::unexpected(message.error());
  // Positional again, in the same order as in make_approval. The strings are moved out of local
  // copies, not out of the parsed document.
  return EnrollmentResponse{*approved, std::move(*fingerprint), *already_present, std::move(*code),
                            std::move(*message)};
}

}  // namespace ostlink::protocol
