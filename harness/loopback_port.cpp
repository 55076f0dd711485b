/*
 * Asks the kernel for an unused loopback port and probes whether a port is being listened on. Each
 * function opens a TCP socket of its own and lets it go on return, so they share no state and
 * reserve nothing for the caller.
 */
#ifndef _WIN32  // whole file

#include "loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/posix/unique_fd.h"

namespace quillmoor::harness {

std::optional<int> free_loopback_port() {
  const detail::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, which makes bind pick a free port; getsockname then tells which one.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const detail::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace quillmoor::harness

#endif
