// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/key_json.hpp"

#include <nlohmann/json.hpp>

#include "commands/row_limits.hpp"
#include "keys/device_record.hpp"


namespace ostlink {
namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string_view from_text(keys::FromVerdict from) {
  switch (from) {
    case keys::FromVerdict::Any: return "any";
    case keys::FromVerdict::Permits: return "permits";
    case keys::FromVerdict::Refuses: return "refuses";
    case keys::FromVerdict::CannotTell: return "cannot-tell";
  }
  return "cannot-tell";
}

json options_of(const KeyRow& row) {
  json options = json::array();
  for (size_t i = 0; i < row.options.size(); ++i) {
    // Past a fault sshd stops reading options; the names after it have no value.
    const std::optional<std::string> none;
    const auto& value = i < row.option_values.size() ? row.option_values[i].value : none;
    options.push_back({{"name", row.options[i]}, {"value", or_null(value)}});
  }
  return options;
}

// What sshd keeps the key to: when it stops taking it, from where, and
// whether it gets a terminal and nothing else.
json limits_of(const KeyRow& row) {
  const auto limits = row_limits(row);
  return {
      {"expires", limits.expiry ? json(keys::utc_timestamp(*limits.expiry)) : json(nullptr)},
      {"from", or_null(limits.from)},
      {"terminal_only", limits.terminal_only},
  };
}

json object_of(const KeyRow& row, const SameName& same_name) {
  const bool key = row.holds_key();
  const auto when_key = [&](json value) { return key ? std::move(value) : json(nullptr); };
  return {
      {"line", row.line},
      {"error", key ? json(nullptr) : json(row.error)},
      {"algorithm", when_key(row.algorithm)},
      {"fingerprint", when_key(row.fingerprint)},
      {"options", when_key(options_of(row))},
      {"comment", when_key(row.comment.empty() ? json(nullptr) : json(row.comment))},
      {"device", row.record ? json(row.record->name) : json(nullptr)},
      {"enrolled", row.record ? json(row.record->enrolled) : json(nullptr)},
      {"same_name_group", same_name.empty() ? json(nullptr) : json(same_name.group)},
      {"temporary", when_key(row.temporary)},
      {"expired", when_key(row.expired)},
      {"run_ended", when_key(row.run_ended)},
      // How sshd judges the line: accepted at all, why not, what from= says
      // of any client address, and whether a forced command runs.
      {"accepted", when_key(row.accepted())},
      {"refusal", when_key(row.refusal.empty() ? json(nullptr) : json(row.refusal))},
      {"from", when_key(from_text(row.from))},
      {"forced_command", when_key(row.forced_command)},
      {"limits", when_key(limits_of(row))},
  };
}

}  // namespace

void KeyJson::row(const KeyRow& row, std::string& out, const SameName& same_name) {
  // ASCII only, with bad bytes replaced: a script may still print it. Every
  // line of the object is indented as an element of the array; strings
  // never hold a raw line break, it is escaped.
  json object = object_of(row, same_name);
  if (where_) {
    object["file"] = where_->file;
    object["sshd_view"] = where_->view;
  }
  if (members_) members_(row, object);
  const std::string text = object.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
  out += empty_ ? "[\n  " : ",\n  ";
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  empty_ = false;
}

void KeyJson::finish(std::string& out) const { out += empty_ ? "[]\n" : "\n]\n"; }

std::string key_json(const std::vector<KeyRow>& rows) {
  const auto twins = NameTwins::among(rows);
  KeyJson json;
  std::string out;
  for (const auto& row : rows) json.row(row, out, twins.of(row));
  json.finish(out);
  return out;
}

}  // namespace ostlink
