#pragma once
// What the unpack stage shows a check of the build's content: each entry that
// passes the name rules, its content as it is written, and its end. A signed
// build hashes every entry through it; without one, unpack has no check.

#include <cstddef>
#include <span>
#include <string_view>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "update/zip/entry_rules.h"

namespace quillmoor::zip {

class UnpackCheck {
 public:
  virtual ~UnpackCheck() = default;
  // The shape entry `name` takes, given what the central directory says of it;
  // an error when the check knows the directory to be wrong. Asked where each
  // path decides an entry's shape, before the entry is begun.
  virtual Expected<zip::EntryShape, UpdateError> entry_shape(std::string_view name,
                                                             const zip::EntryShape& from_directory) const {
    (void)name;
    return from_directory;
  }
  // Before the entry's file or folder is made; an error leaves it unmade.
  virtual Expected<void, UpdateError> begin_entry(std::string_view name) = 0;
  // A piece of the entry's content, once it is written.
  virtual void content(std::span<const std::byte> bytes) = 0;
  // The entry is complete on disk.
  virtual Expected<void, UpdateError> end_entry() = 0;
};

}  // namespace quillmoor::zip
