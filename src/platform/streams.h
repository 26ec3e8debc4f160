#pragma once
// Makes the standard streams safe to write before anything else runs.
namespace pelorn {

// Gives each of descriptors 0, 1 and 2 that is not open /dev/null, so that
// no socket or file the run opens later takes its number and receives the
// log lines; and makes a write to a closed pipe fail instead of ending the
// process. Where descriptors are not numbered that way, it does nothing.
void guardStandardStreams();

}  // namespace pelorn
