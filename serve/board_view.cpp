/*
 * Maps failsafe states to string literals, never a null pointer.
 */
#include "board_view.h"

namespace serve {

const char* FailsafeWord(FailsafeState state) {
  switch (state) {
    case FailsafeState::Armed: return "armed";
    case FailsafeState::Tripped: return "tripped";
    case FailsafeState::None: break;
  }
  // Also reached by a value outside the enum.
  return "";
}

}  // namespace serve
