#pragma once
// The computer's IPv4 address on the local network, as the user should type it
// into the camera: the first IPv4 address of an adapter that carries a default
// route, routes taken in route-table order and adapters in the system's order.
#include <cstdint>
#include <string>
#include <vector>

namespace norvelle::platform {

struct Route {
    std::uint32_t destination = 0;  // network byte order; 0 is a default route
    unsigned interface_index = 0;
};

struct Adapter {
    unsigned interface_index = 0;
    std::vector<std::uint32_t> ipv4_addresses;  // network byte order, in the system's order
};

// The rule itself, over lists read from the system: empty text when nothing fits.
std::string pick_lan_address(const std::vector<Route>& routes, const std::vector<Adapter>& adapters);

// Reads the route table and the adapters; empty text on any failure.
std::string local_ip_lookup();

}  // namespace norvelle::platform
