#pragma once
// The few process-level operations tests need that differ between systems:
// environment variables and fresh scratch folders.

#include <filesystem>
#include <optional>
#include <string>

namespace quillmoor::test {

// The variable the system's temporary-folder query reads first.
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

void set_environment_variable(const std::string& name, const std::string& value);
void unset_environment_variable(const std::string& name);
std::optional<std::string> environment_variable(const std::string& name);

// Sets a variable for the life of the object, then restores what was there.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A new, empty folder in the system's temporary folder, named `prefix` plus
// random characters. Throws when none can be made (tests only).
std::filesystem::path make_scratch_folder(const std::string& prefix);

}  // namespace quillmoor::test
