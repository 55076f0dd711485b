#include "test_environment.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quillmoor::test {

void set_environment_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The CRT's copy and the system's block both change, so started programs see it too.
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// On Windows an empty value removes the variable, so setting one to empty text there also unsets
// it.
void unset_environment_variable(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// An unset variable gives nothing, while one set to empty text gives an empty string on POSIX
// systems.
std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(environment_variable(name_)) {
  if (value)
    set_environment_variable(name_, *value);
  else
    unset_environment_variable(name_);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (saved_)
    set_environment_variable(name_, *saved_);
  else
    unset_environment_variable(name_);
}

std::filesystem::path make_scratch_folder(const std::string& prefix) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kAlphabet[pick(device)];
    std::error_code error;
    // An existing folder gives false without an error, so another name is tried; a real error ends
    // the search at once.
    if (std::filesystem::create_directory(parent / name, error)) return parent / name;
    if (error) throw std::runtime_error("cannot create a scratch folder: " + error.message());
  }
  throw std::runtime_error("cannot find a free scratch folder name");
}

}  // namespace quillmoor::test
