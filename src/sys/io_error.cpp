#include "sys/io_error.hpp"

#include <cstring>

namespace ostlink::sys {

std::string IoError::text() const {
  if (code == 0) return message;
  // strerror_r's GNU and XSI forms differ; strerror is fine here because the
  // text is copied at once and nothing else in the process changes locale.
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace ostlink::sys
