// Both message readers on the same bytes; whatever reads must survive being
// written and read again unchanged.
#include <cstdlib>
#include <string>

#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto request = read_request(text)) {
    std::string line = write_request(*request);
    line.pop_back();
    if (read_request(line) != request) std::abort();
  }
  if (const auto response = read_response(text)) {
    std::string line = write_response(*response);
    line.pop_back();
    if (read_response(line) != response) std::abort();
  }
  return 0;
}
