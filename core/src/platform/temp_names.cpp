#include "platform/temp_names.h"

#include <algorithm>
#include <random>

namespace quillmoor::platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64{seed};
  }()};
  return engine;
}

class TempNameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "temp name"; }
  std::string message(int code) const override {
    switch (static_cast<TempNameError>(code)) {
      case TempNameError::TooManyTempFiles: return "too many temporary files exist";
    }
    return "unknown temporary name error";
  }
};

}  // namespace

std::string random_temp_name() {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name{kTempNamePrefix};
  for (std::size_t i = 0; i < kTempNameRandomChars; ++i) name += kAlphabet[pick(generator())];
  return name;
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempNamePrefix.size() + kTempNameRandomChars || !name.starts_with(kTempNamePrefix)) return false;
  return std::all_of(name.begin() + kTempNamePrefix.size(), name.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

const std::error_category& temp_name_category() {
  static const TempNameCategory category;
  return category;
}

std::error_code make_error_code(TempNameError error) { return {static_cast<int>(error), temp_name_category()}; }

Expected<std::filesystem::path, std::error_code> create_with_temp_name(
    const std::filesystem::path& folder, const std::function<std::error_code(const std::filesystem::path&)>& create) {
  for (std::size_t attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::filesystem::path candidate = folder / random_temp_name();
    const std::error_code error = create(candidate);
    if (!error) return candidate;
    if (error != std::errc::file_exists) return unexpected(error);
  }
  return unexpected(make_error_code(TempNameError::TooManyTempFiles));
}

}  // namespace quillmoor::platform
