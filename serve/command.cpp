/*
 * Two lookups over the same enum turn the reason a command failed into an HTTP status and a word;
 * Refused and Changed share 409, so only the word tells them apart.
 */
#include "command.h"

namespace serve {

int StatusOf(Cause cause) {
  switch (cause) {
    case Cause::Invalid: return 400;
    case Cause::Refused:
    case Cause::Changed: return 409;
    case Cause::NotDone:
    case Cause::NoAnswer:
    case Cause::NotThere:
    case Cause::Busy: return 503;
    case Cause::Forbidden: return 403;
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return 500;
}

const char* CauseWord(Cause cause) {
  switch (cause) {
    case Cause::Invalid: return "invalid";
    case Cause::Refused: return "refused";
    case Cause::Changed: return "changed";
    case Cause::NotDone: return "not-done";
    case Cause::NoAnswer: return "no-answer";
    case Cause::NotThere: return "not-there";
    case Cause::Busy: return "busy";
    case Cause::Forbidden: return "forbidden";
  }
  return "";
}

}  // namespace serve
