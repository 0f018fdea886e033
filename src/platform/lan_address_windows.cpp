// Windows: the IPv4 routes from GetIpForwardTable, the adapters and their
// addresses from GetAdaptersAddresses, both in the system's order.
// winsock2.h first: anything that includes windows.h before it brings the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <iterator>
#include <optional>
#include <vector>

#include "platform/lan_address.hpp"
#include "platform/windows_text.hpp"

namespace norvelle::platform {
namespace {

// The first attempts' buffer sizes: room for one route, and for the adapters
// of an ordinary machine. A table that grows between two calls asks again.
constexpr ULONG kRouteBufferSize = 60;
constexpr ULONG kAdapterBufferSize = 15000;
constexpr int kAttempts = 4;

// A buffer aligned for the structures the system writes into it.
using Buffer = std::vector<ULONGLONG>;
void resize(Buffer& b, ULONG bytes) {
    b.resize((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
}

std::optional<std::vector<Route>> read_routes() {
    Buffer buffer;
    ULONG size = kRouteBufferSize;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        resize(buffer, size);
        auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
        const DWORD rc = ::GetIpForwardTable(table, &size, FALSE);
        if (rc == ERROR_INSUFFICIENT_BUFFER) continue;
        if (rc != NO_ERROR) return std::nullopt;  // no routes, not supported, or anything else
        std::vector<Route> routes;
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            routes.push_back(Route{table->table[i].dwForwardDest, table->table[i].dwForwardIfIndex});
        return routes;
    }
    return std::nullopt;
}

std::optional<std::vector<Adapter>> read_adapters() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    Buffer buffer;
    ULONG size = kAdapterBufferSize;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        resize(buffer, size);
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        const ULONG rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue;
        if (rc != NO_ERROR) return std::nullopt;  // no data, not found, or anything else
        std::vector<Adapter> adapters;
        for (auto* a = first; a; a = a->Next) {
            Adapter out{a->IfIndex, {}, a->FriendlyName ? win::to_utf8(a->FriendlyName) : std::string()};
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
                const SOCKADDR* sa = u->Address.lpSockaddr;
                if (sa && sa->sa_family == AF_INET)
                    out.ipv4_addresses.push_back(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            }
            adapters.push_back(std::move(out));
        }
        return adapters;
    }
    return std::nullopt;
}

}  // namespace

LanLookup lan_lookup() {
    auto adapters = read_adapters();
    if (!adapters) return {};
    auto routes = read_routes();
    if (!routes) return LanLookup{{}, list_lan_addresses({}, *adapters)};
    return LanLookup{pick_lan_address(*routes, *adapters), list_lan_addresses(*routes, *adapters)};
}

std::string local_ip_lookup() {
    return lan_lookup().local_ip;
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return win::to_utf8(std::wstring_view(name, size));
}

}  // namespace norvelle::platform
