#include "platform/system_proxy.h"

namespace quillmoor::platform {

std::optional<ProxySettings> user_proxy_settings() { return std::nullopt; }

std::optional<AutomaticProxy> automatic_proxy(const std::string&, const ProxySettings&) { return std::nullopt; }

}  // namespace quillmoor::platform
