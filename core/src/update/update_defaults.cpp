#include "quillmoor/update_options.h"

namespace quillmoor {

bool range_updates_by_default() { return QUILLMOOR_RANGE_UPDATES != 0; }

bool offline_start_by_default() { return QUILLMOOR_OFFLINE_START != 0; }

}  // namespace quillmoor
