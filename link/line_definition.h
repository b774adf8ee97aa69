// Line definitions such as "9600,N,8,1": speed, parity (N, O, E, M or S),
// data bits (5 to 8) and stop bits (1, 1.5 or 2), comma-separated. Whether
// the platform can set the speed is for SetState to find out.
#pragma once

#include "serial_platform.h"

namespace relay {

// Puts the definition into `dcb` with binary mode on and every kind of flow
// control off; the other fields keep their values. A malformed definition
// returns false and leaves `dcb` untouched.
bool ParseLineDefinition(const char* definition, Dcb& dcb);

}  // namespace relay
