/*
 * Searches the fixed portable paths at run time, afresh on each call.
 */
#include "http/ca_lookup.h"

namespace pelorn {

caLocations defaultCALocations() { return findCALocations(portableBundles, portableDir); }

}  // namespace pelorn
