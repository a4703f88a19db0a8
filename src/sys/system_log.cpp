// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/system_log.hpp"

#include <syslog.h>

namespace ostlink::sys {

int syslog_priority(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return LOG_ERR;
    case LogLevel::Warning: return LOG_WARNING;
    case LogLevel::Notice: return LOG_NOTICE;
    case LogLevel::Info: return LOG_INFO;
  }
  return LOG_NOTICE;
}

}  // namespace ostlink::sys
