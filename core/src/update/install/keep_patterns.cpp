#include "update/install/keep_patterns.h"

#include <algorithm>

#include "text/text_decoding.h"

namespace quillmoor::install {

namespace {

constexpr std::string_view kAnyFolders = "**";

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// One name against one name of a pattern: `*` any run, `?` one character
// (a whole UTF-8 sequence). A `*` that fails is retried one character further,
// so the time stays within the product of the two lengths.
bool name_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p, star_n;
  const auto next_character = [&](std::size_t at) {
    ++at;
    while (at < name.size() && is_continuation(name[at])) ++at;
    return at;
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = next_character(n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star_p) {
      p = *star_p;
      n = *star_n = next_character(*star_n);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Which leading parts of a pattern the names walked so far match: `reached[j]`
// when its first j names match them all.
class Walk {
 public:
  explicit Walk(const std::vector<std::string>& pattern) : pattern_(pattern), reached_(pattern.size() + 1, 0) {
    reached_[0] = 1;
    close();
  }

  void step(std::string_view name) {
    std::vector<char> next(reached_.size(), 0);
    for (std::size_t j = 0; j < pattern_.size(); ++j) {
      if (!reached_[j]) continue;
      if (pattern_[j] == kAnyFolders)
        next[j] = 1;
      else if (name_matches(pattern_[j], name))
        next[j + 1] = 1;
    }
    reached_ = std::move(next);
    close();
  }

  bool whole() const { return reached_.back() != 0; }
  bool any() const {
    return std::any_of(reached_.begin(), reached_.end(), [](char r) { return r != 0; });
  }

 private:
  // "**" may match no folder at all.
  void close() {
    for (std::size_t j = 0; j < pattern_.size(); ++j)
      if (reached_[j] && pattern_[j] == kAnyFolders) reached_[j + 1] = 1;
  }

  const std::vector<std::string>& pattern_;
  std::vector<char> reached_;
};

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> keep_pattern_fault(std::string_view pattern) {
  if (pattern.empty()) return "it is empty";
  if (!text::is_valid_utf8(pattern)) return "it is not UTF-8";
  if (std::any_of(pattern.begin(), pattern.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }))
    return "it holds a control character";
  if (pattern.front() == '/') return "it is absolute; patterns start at the build's top folder";
  if (pattern.find('\\') != std::string_view::npos) return "it holds a \"\\\"; only \"/\" separates folders";
  // "C:", "C:/x" and "name:stream" all lead elsewhere on Windows.
  if (pattern.find(':') != std::string_view::npos) return "it holds a \":\", which names a drive on Windows";
  std::string_view folders = pattern;
  if (folders.back() == '/') folders.remove_suffix(1);
  for (const std::string_view name : names_of(folders)) {
    if (name == "..") return "it climbs out of the build (\"..\")";
    if (name.empty()) return "it has an empty name between two \"/\"";
    if (name == ".") return "it has a \".\" name";
    if (name != kAnyFolders && name.find(kAnyFolders) != std::string_view::npos)
      return "its \"**\" does not stand alone between \"/\"";
  }
  return std::nullopt;
}

KeepPatterns KeepPatterns::read(std::string_view text, std::vector<RefusedKeepPattern>& refused, const NameFold& fold) {
  KeepPatterns patterns;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = without_line_end(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (auto fault = keep_pattern_fault(line)) {
      refused.push_back({std::string(line), std::move(*fault)});
      continue;
    }
    Pattern pattern;
    pattern.folders_only = line.back() == '/';
    const std::string folded = fold ? fold(line) : std::string(line);
    std::string_view folders = folded;
    if (pattern.folders_only && !folders.empty() && folders.back() == '/') folders.remove_suffix(1);
    for (const std::string_view name : names_of(folders)) {
      // Two "**" in a row match what one matches.
      if (name == kAnyFolders && !pattern.names.empty() && pattern.names.back() == kAnyFolders) continue;
      pattern.names.emplace_back(name);
    }
    patterns.patterns_.push_back(std::move(pattern));
  }
  return patterns;
}

bool KeepPatterns::keeps(std::string_view path) const {
  const auto names = names_of(path);
  for (const Pattern& pattern : patterns_) {
    Walk walk(pattern.names);
    for (std::size_t i = 0; i < names.size() && walk.any(); ++i) {
      walk.step(names[i]);
      // The file itself, or a folder it lies in.
      const bool folder = i + 1 < names.size();
      if (walk.whole() && (folder || !pattern.folders_only)) return true;
    }
  }
  return false;
}

bool KeepPatterns::may_keep_inside(std::string_view folder) const {
  const auto names = names_of(folder);
  for (const Pattern& pattern : patterns_) {
    Walk walk(pattern.names);
    bool inside_kept_folder = false;
    for (std::size_t i = 0; i < names.size() && walk.any() && !inside_kept_folder; ++i) {
      walk.step(names[i]);
      inside_kept_folder = walk.whole();
    }
    // Every name left of a pattern can match a name further in.
    if (inside_kept_folder || walk.any()) return true;
  }
  return false;
}

}  // namespace quillmoor::install
