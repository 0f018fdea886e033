#include <arpa/inet.h>

#include <algorithm>

#include "platform/lan_address.hpp"

namespace norvelle::platform {

std::string pick_lan_address(const std::vector<Route>& routes, const std::vector<Adapter>& adapters) {
    std::vector<unsigned> defaults;
    for (const auto& r : routes)
        if (r.destination == 0) defaults.push_back(r.interface_index);
    if (defaults.empty()) return {};
    for (const auto& a : adapters) {
        if (std::find(defaults.begin(), defaults.end(), a.interface_index) == defaults.end()) continue;
        if (a.ipv4_addresses.empty()) continue;
        char text[INET_ADDRSTRLEN];
        const std::uint32_t address = a.ipv4_addresses.front();
        if (::inet_ntop(AF_INET, &address, text, sizeof text)) return text;
    }
    return {};
}

}  // namespace norvelle::platform
