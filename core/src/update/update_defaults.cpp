/*
 * The default is fixed at compile time: any nonzero macro value turns it on.
 */
#include "quillmoor/update_options.h"

namespace quillmoor {

bool range_updates_by_default() { return QUILLMOOR_RANGE_UPDATES != 0; }

}  // namespace quillmoor
