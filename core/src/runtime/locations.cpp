#include "quillmoor/locations.h"

#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/temp_folder.h"

namespace quillmoor::locations {
namespace {

// Computes a value once; a failed computation is not kept, so the next call tries again.
class OnceLocation {
 public:
  template <class Compute>
  PathResult get(Compute compute) {
    // Held while compute runs, so threads arriving together wait for one result instead of each
    // computing their own. compute must not call get() on the same object, since the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    if (value_) return *value_;
    PathResult result = compute();
    if (result) value_ = *result;
    return result;
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> value_;
};

PathResult data_folder() {
  auto local = platform::local_data_folder();
  if (!local) return unexpected(local.error());
  return *local / "tarnwick" / "QLR" / "data";
}

PathResult log_folder() {
  auto local = platform::local_data_folder();
  if (!local) return unexpected(local.error());
  return *local / "tarnwick" / "QLR" / "logs";
}

PathResult data_folder_joined(const char* name) {
  auto data = data_folder();
  if (!data) return data;
  return *data / name;
}

PathResult new_temp_folder(const platform::BeforeTempFolder& before_create) {
  auto system_temp = platform::system_temp_folder();
  if (!system_temp) return system_temp;
  return platform::create_temp_folder_in(*system_temp, before_create);
}

OnceLocation& temp_folder_location() {
  static OnceLocation location;
  return location;
}

}  // namespace

PathResult VERSION_FILE() {
  static OnceLocation location;
  return location.get([] { return data_folder_joined("version.txt"); });
}

PathResult GAME_EXECUTABLE() {
  static OnceLocation location;
  return location.get([] { return data_folder_joined("Quillmoor.exe"); });
}

PathResult GAME_WORKING_DIR() {
  static OnceLocation location;
  return location.get(data_folder);
}

PathResult BUILD_FOLDER() {
  static OnceLocation location;
  return location.get(data_folder);
}

PathResult TEMP_FOLDER() { return TEMP_FOLDER({}); }

PathResult LOG_FOLDER() {
  static OnceLocation location;
  return location.get(log_folder);
}

PathResult TEMP_FOLDER(const std::function<void(const std::filesystem::path&)>& before_create) {
  return temp_folder_location().get([&before_create] { return new_temp_folder(before_create); });
}

}  // namespace quillmoor::locations
