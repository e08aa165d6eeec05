// How a loopback socket stands on the other side, from /proc/net/tcp: how a test learns that a server closed a
// connection whose answers were never read, or that a listener is gone, without waiting a fixed time itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace bwtest {

// Whether the far end of the connected loopback socket fd has left the established state (closed, reset or gone).
bool peer_closed(int fd);

// Waits until peer_closed(fd); false when the limit passed first. The limit only ends a wait that would never end.
bool wait_peer_closed(int fd, std::chrono::milliseconds limit);

// Whether something listens on 127.0.0.1:port.
bool listening(std::uint16_t port);

}  // namespace bwtest
