// The name this program was started by, for the start of its messages
// ("relayctl: ..."): the last part of the path it was started by, without a
// Windows ".exe".
#pragma once

namespace relay {

const char* ProgramName();

}  // namespace relay
