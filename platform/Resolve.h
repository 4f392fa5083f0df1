#pragma once

// IPv4 host-name resolution through the system resolver. Any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// 127.0.0.1 in network order, as ResolveIPv4 gives it.
uint32_t LoopbackIPv4();

// The first IPv4 address of a host name or dotted address, in network
// order; nothing when it does not resolve. May block on the resolver.
std::optional<uint32_t> ResolveIPv4(const std::string& name);

} // namespace platform
