/*
 * Answers both inspect calls with the same fixed error, without looking at the text.
 */
#include "inspect.hpp"

namespace ostlink {

Result<std::string> inspect_text(std::string_view) { return message_error("inspect is not available in this build yet"); }
Result<void> run_inspect(std::string_view) { return message_error("inspect is not available in this build yet"); }

}  // namespace ostlink
