/*
 * Chooses which of the computer's IPv4 addresses to show, working only on the route and adapter
 * lists passed in. Both public functions tie an adapter to a default route by interface index: one
 * uses this to order the full list, the other to select a single address. Addresses stay in
 * network byte order until dotted_quad turns them into text.
 */
#include "platform/lan_address.hpp"

#include <algorithm>

namespace norvelle::platform {

namespace {

// Dotted quad of an address held in network byte order.
std::string dotted_quad(std::uint32_t address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' + std::to_string(bytes[2]) + '.' +
           std::to_string(bytes[3]);
}

bool has_default_route(const std::vector<Route>& routes, unsigned interface_index) {
    return std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
        return r.destination == 0 && r.interface_index == interface_index;
    });
}

bool is_loopback(std::uint32_t address) {
    return reinterpret_cast<const unsigned char*>(&address)[0] == 127;
}

}  // namespace

std::vector<LanAddress> list_lan_addresses(const std::vector<Route>& routes,
                                           const std::vector<Adapter>& adapters) {
    std::vector<LanAddress> out;
    // Two passes over the adapters put the routed ones first and keep the given order within each
    // group.
    for (const bool routed : {true, false})
        for (const auto& a : adapters) {
            if (has_default_route(routes, a.interface_index) != routed) continue;
            for (const std::uint32_t address : a.ipv4_addresses)
                if (!is_loopback(address)) out.push_back(LanAddress{dotted_quad(address), a.name});
        }
    return out;
}

std::string pick_lan_address(const std::vector<Route>& routes, const std::vector<Adapter>& adapters) {
    std::vector<unsigned> defaults;
    for (const auto& r : routes)
        if (r.destination == 0) defaults.push_back(r.interface_index);
    if (defaults.empty()) return {};
    for (const auto& a : adapters) {
        if (std::find(defaults.begin(), defaults.end(), a.interface_index) == defaults.end()) continue;
        // An adapter may have a default route but no address yet; the search goes on to the next
        // one.
        if (a.ipv4_addresses.empty()) continue;
        return dotted_quad(a.ipv4_addresses.front());
    }
    return {};
}

}  // namespace norvelle::platform
