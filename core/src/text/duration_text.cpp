#include "text/duration_text.h"

#include <fmt/format.h>

namespace quillmoor::text {

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

}  // namespace quillmoor::text
