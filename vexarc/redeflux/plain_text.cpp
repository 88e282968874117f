/*
 * Builds one-line descriptions of a text and of a cursor over it for messages; the cursor's data
 * pointer must be set.
 */
#include "redeflux/plain_text.hpp"

namespace redeflux {

std::string PlainText::debug_text() const {
  return "PlainText { prefix_length: " + std::to_string(prefix_length) + ", pos_offset:" +
         std::to_string(pos_offset) + " data: len=" + std::to_string(size()) + " }";
}

std::string RedefluxInput::debug_text() const {
  return "RedefluxInput { data: " + data->debug_text() + ", pos: " + std::to_string(pos) + " }";
}

}  // namespace redeflux
