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
    std::string name;                           // as the system shows it to the user
};

// The rule itself, over lists read from the system: empty text when nothing fits.
std::string pick_lan_address(const std::vector<Route>& routes, const std::vector<Adapter>& adapters);

// Reads the route table and the adapters; empty text on any failure.
std::string local_ip_lookup();

// An address a camera could reach the computer at, and its adapter's name.
struct LanAddress {
    std::string address;
    std::string interface_name;
};

// Every IPv4 address but loopback ones: those of adapters with a default
// route first (the first of all is pick_lan_address's), then the others (a
// hotspot the computer serves, a cable to the camera), each group in the
// system's order.
std::vector<LanAddress> list_lan_addresses(const std::vector<Route>& routes,
                                           const std::vector<Adapter>& adapters);

// Both answers from one read of the route table and the adapters: the
// address to type (empty when nothing fits) and every address; empty ones
// on any failure.
struct LanLookup {
    std::string local_ip;
    std::vector<LanAddress> addresses;
};
LanLookup lan_lookup();

// The computer's host name (as other machines may resolve it); empty when unknown.
std::string host_name();

}  // namespace norvelle::platform
