// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/enrol_result.hpp"

#include <gtest/gtest.h>

namespace ostlink::serve {
namespace {

// After the approval: the limits on the result line, or, for a key that was
// there, that they were not applied; the undo command names a file given.
TEST(EnrolmentResult, CarriesTheLimits) {
  EnrolmentResult r{"/k/a b", true, false, "", "for 7 days, until 2027-01-17 14:00 UTC", "SHA256:x", "\"Tab\""};
  EXPECT_EQ(enrolment_result(r),
            "Added key to /k/a b; limits: for 7 days, until 2027-01-17 14:00 UTC\n"
            "Paired \"Tab\". To undo it: ostlink remove SHA256:x --authorized-keys '/k/a b'\n");
  r.already_present = true;
  r.restricted = "from=";
  EXPECT_EQ(enrolment_result(r),
            "Key already present in /k/a b (restricted there by from=)\n"
            "Its line stays as it is: the limits (for 7 days, until 2027-01-17 14:00 UTC) were not applied.\n"
            "Pairing stopped.\n");
  r.limits.clear();
  r.restricted.clear();
  EXPECT_EQ(enrolment_result(r), "Key already present in /k/a b\nPairing stopped.\n");
}

}  // namespace
}  // namespace ostlink::serve
