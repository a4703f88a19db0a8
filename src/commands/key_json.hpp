// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `list --json`, for scripts: a JSON array with one object per line that is
// meant as a key, every object with the same members (a line that holds no
// key has nulls and its reason), strings raw and whole. The members are
// documented in the man page; a change there is a change of this shape.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/name_twins.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// Built a row at a time, so a file of any length is never held as rows.
class KeyJson {
 public:
  // More members for each row's object (the key's last login).
  using Members = std::function<void(const KeyRow&, nlohmann::json&)>;
  explicit KeyJson(Members members = {}) : members_(std::move(members)) {}
  // `same_name`: where else the row's name is recorded.
  void row(const KeyRow& row, std::string& out, const SameName& same_name = {});
  void finish(std::string& out) const;
  // The rows that follow are of `file`, in the view `view` says where it
  // came from: each object then also has "file" and "sshd_view".
  void in_file(std::string file, std::string view) { where_ = Where{std::move(file), std::move(view)}; }

 private:
  Members members_;
  struct Where {
    std::string file;
    std::string view;
  };
  bool empty_ = true;
  std::optional<Where> where_;
};

// The whole array for a few rows.
std::string key_json(const std::vector<KeyRow>& rows);

}  // namespace ostlink
