#include "platform/streams.h"

namespace pelorn {

// Windows hands a process its standard handles, never a number that a
// socket could take, and writing to a closed pipe only fails.
void guardStandardStreams() {}

}  // namespace pelorn
