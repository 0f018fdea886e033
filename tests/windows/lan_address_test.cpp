// The LAN address through the IP helper calls, against what the host itself
// says (its default route's interface and that interface's first IPv4
// address, written by the host before the run).
#include "platform/lan_address.hpp"

#include <windows.h>

#include "check.hpp"
#include "support.hpp"

using namespace norvelle;

TEST(LanAddress, TheHostsOwnAnswer) {
    const auto fixture = wintest::host_fixture();
    if (fixture.empty()) SKIP("no host fixture");
    std::string expected = wintest::read_file(fixture / "expected-lan-ip.txt");
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    CHECK_EQ(platform::local_ip_lookup(), expected);
    // The list starts with the same address, and holds no loopback one.
    const auto all = platform::lan_lookup().addresses;
    if (!expected.empty()) {
        REQUIRE(!all.empty());
        CHECK_EQ(all.front().address, expected);
    }
    for (const auto& a : all) CHECK(a.address.rfind("127.", 0) != 0);
}

// Run by the host inside a network namespace of its own, with no route at all.
TEST(LanAddressWithoutRoute, IsEmpty) {
    if (!::GetEnvironmentVariableW(L"NORVELLE_NO_NETWORK", nullptr, 0))
        SKIP("not in a namespace without routes");
    CHECK_EQ(platform::local_ip_lookup(), std::string());
}
