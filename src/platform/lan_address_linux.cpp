// Linux: the IPv4 routes from /proc/net/route, the addresses from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/lan_address.hpp"

namespace norvelle::platform {
namespace {

std::vector<Route> read_routes() {
    std::vector<Route> routes;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (!(fields >> iface >> destination)) continue;
        Route r;
        r.destination = static_cast<std::uint32_t>(std::stoul(destination, nullptr, 16));
        r.interface_index = ::if_nametoindex(iface.c_str());
        // Index 0 means the name matches no interface, for example one removed since the table was
        // read.
        if (r.interface_index != 0) routes.push_back(r);
    }
    return routes;
}

std::vector<Adapter> read_adapters() {
    std::vector<Adapter> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return adapters;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned index = ::if_nametoindex(a->ifa_name);
        // getifaddrs gives one entry per address, not per interface; entries with the same index
        // are gathered into one Adapter, in order of first appearance.
        auto it = std::find_if(adapters.begin(), adapters.end(),
                               [&](const Adapter& x) { return x.interface_index == index; });
        if (it == adapters.end()) it = adapters.insert(adapters.end(), Adapter{index, {}, a->ifa_name});
        it->ipv4_addresses.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace

LanLookup lan_lookup() {
    try {
        const auto routes = read_routes();
        const auto adapters = read_adapters();
        return LanLookup{pick_lan_address(routes, adapters), list_lan_addresses(routes, adapters)};
    } catch (const std::exception&) {
        return {};
    }
}

std::string local_ip_lookup() {
    return lan_lookup().local_ip;
}

std::string host_name() {
    char name[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace norvelle::platform
