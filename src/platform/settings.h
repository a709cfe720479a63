// The program's built-in settings. Each has a compiled-in default that an environment
// variable may override, so tests and the demo can point a seat at a local service.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace settings {

inline constexpr int stun_port = 19302;

// Calling service base URL, also the introduction service: an https origin, no trailing slash.
std::string service_url();
// STUN host; the port is always stun_port.
std::string stun_host();
// host:port as the banner prints it and the call session configures it.
std::string stun_server();
// Download host of the release check.
std::string download_host();
// Introduction service verifying key, 44-character Base64 of 32 bytes.
std::string introduction_key();
// A CA bundle that replaces the system roots, when set.
std::optional<std::string> ca_file();
// Local addresses ICE may gather from; empty means every interface.
std::vector<std::string> ice_addresses();

}  // namespace settings
