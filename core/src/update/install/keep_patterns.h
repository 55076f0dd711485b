#pragma once
// The player's own files that a build keeps across updates (saves, settings),
// named by the patterns of its `.quillmoor-keep` file, one a line, as
// `scripts/publish-build --keep` writes them. Both byte sources reach the
// install through one end, which matches with this one reader.
//
// A pattern is a path from the build's top folder with "/" between folders,
// on every system: `*` matches any run of characters within one name, `?` one
// character, and `**` standing alone between slashes any number of folders,
// none included. A pattern keeps the files it matches and everything inside
// the folders it matches; one that ends in "/" (`saves/`) matches folders only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::install {

inline constexpr std::string_view kKeepFileName = ".quillmoor-keep";

// Why `pattern` names no files inside the build (it climbs out with "..", is
// absolute, names a drive, ...), or nothing when it is a pattern.
std::optional<std::string> keep_pattern_fault(std::string_view pattern);

struct RefusedKeepPattern {
  std::string pattern;
  std::string reason;
};

// The form in which a system compares names: the text itself, or folded to one
// case where the file systems ignore it. Applied alike to patterns and paths.
using NameFold = std::function<std::string(std::string_view)>;

class KeepPatterns {
 public:
  // The patterns of a keep file's text; blank lines and lines that start with
  // "#" say nothing, a line end may be "\r\n". Lines that are not patterns
  // are left out and listed in `refused`.
  static KeepPatterns read(std::string_view text, std::vector<RefusedKeepPattern>& refused, const NameFold& fold = {});

  bool empty() const { return patterns_.empty(); }
  // Whether the file at `path` ("/" between folders, below the build, folded
  // as the patterns were) is the player's to keep.
  bool keeps(std::string_view path) const;
  // Whether a file somewhere inside `folder` could be kept: a walk of the
  // build looks into no other folder.
  bool may_keep_inside(std::string_view folder) const;

 private:
  struct Pattern {
    std::vector<std::string> names;  // "**" for any number of folders
    bool folders_only = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace quillmoor::install
