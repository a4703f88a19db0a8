// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the host user reads once a device is enrolled: where the key went (or
// that it was there already, and what limits the line there), the limits it
// was given or that were not applied, and the command that undoes it.
#include <filesystem>
#include <string>

namespace ostlink::serve {

struct EnrolmentResult {
  std::filesystem::path authorized_keys;
  bool named_authorized_keys = false;  // --authorized-keys was given: the undo command names it
  bool already_present = false;
  std::string restricted;   // what limits the line already there ("from="); empty: nothing
  std::string limits;       // the limits asked for, in words; empty: none
  std::string fingerprint;  // "SHA256:..."
  std::string shown_name;   // the device's name as the approval block quoted it
};

// The lines, each with its line feed.
std::string enrolment_result(const EnrolmentResult& result);

}  // namespace ostlink::serve
