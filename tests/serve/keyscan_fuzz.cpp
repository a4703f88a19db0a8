// Feeds ssh-keyscan output to the host-key chooser: line splitting, field
// splitting, the rank table and the bare-key rule on whatever follows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serve/host_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)ostlink::serve::choose_host_key(output, "127.0.0.1", 22);
  return 0;
}
