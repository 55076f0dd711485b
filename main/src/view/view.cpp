// The launcher view's state record: creating it from the settings.
#include "view/view.h"

#include <utility>

#include "quillmoor/locations.h"
#include "quillmoor/url.h"

namespace quillmoor::shell {
namespace {

std::string log_folder_text() {
  auto folder = locations::LOG_FOLDER();
  if (!folder) return {};
  const std::u8string text = folder->u8string();
  return {text.begin(), text.end()};
}

}  // namespace

Expected<LauncherView, std::string> LauncherView::create(const url::Url& host, Settings settings) {
  auto host_name = host.host_part();
  if (!host_name) {
    return unexpected(std::string("invalid host url"));
  }
  // Nobody listens to the cancel signal until the engine starts.
  auto cancel = make_signal();
  return LauncherView{
      .events = std::nullopt,
      .host_name = std::move(*host_name),
      .host_url = host.href(),
      .log_folder = log_folder_text(),
      .settings = std::move(settings),
      .status = {},
      .cancel = std::move(cancel.sender),
  };
}

}  // namespace quillmoor::shell
