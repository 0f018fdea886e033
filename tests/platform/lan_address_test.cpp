// The LAN address rule over route and adapter lists, and the real lookup in
// network namespaces of the test's own, with and without a default route.
#include "platform/lan_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

using namespace norvelle::platform;

namespace {

std::uint32_t ip(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

}  // namespace

TEST(LanAddress, FirstAddressOfAnAdapterWithADefaultRoute) {
    const std::vector<Adapter> adapters = {
        {1, {ip("127.0.0.1")}},
        {2, {ip("192.168.1.20"), ip("192.168.1.21")}},
        {3, {ip("10.0.0.5")}},
        {4, {}},
    };
    struct Case {
        std::vector<Route> routes;
        std::string expected;
    } cases[] = {
        {{{ip("192.168.1.0"), 2}, {0, 2}}, "192.168.1.20"},
        {{{0, 3}, {0, 2}}, "192.168.1.20"},  // adapters in the system's order decide
        {{{0, 4}, {0, 3}}, "10.0.0.5"},      // an adapter without an address is passed over
        {{{ip("192.168.1.0"), 2}}, ""},      // no default route
        {{}, ""},
        {{{0, 9}}, ""},  // a default route over an unknown adapter
    };
    for (const auto& c : cases) EXPECT_EQ(pick_lan_address(c.routes, adapters), c.expected);
}

// Every address a camera could use, the default route's adapters first: a
// laptop serving its own hotspot, or with a cable to the camera, is reached
// on an adapter without one.
TEST(LanAddress, EveryAddressWithTheDefaultRoutesFirst) {
    const std::vector<Adapter> adapters = {
        {1, {ip("127.0.0.1")}, "lo"},
        {2, {ip("169.254.10.2")}, "usb0"},
        {3, {ip("192.168.1.20"), ip("192.168.1.21")}, "wlan0"},
        {4, {ip("10.42.0.1")}, "ap0"},
    };
    auto shown = [](const std::vector<LanAddress>& list) {
        std::string out;
        for (const auto& a : list) out += a.address + "@" + a.interface_name + " ";
        return out;
    };
    EXPECT_EQ(shown(list_lan_addresses({{0, 3}}, adapters)),
              "192.168.1.20@wlan0 192.168.1.21@wlan0 169.254.10.2@usb0 10.42.0.1@ap0 ");
    EXPECT_EQ(shown(list_lan_addresses({}, adapters)),
              "169.254.10.2@usb0 192.168.1.20@wlan0 192.168.1.21@wlan0 10.42.0.1@ap0 ");
    EXPECT_EQ(list_lan_addresses({{0, 3}}, adapters).front().address, pick_lan_address({{0, 3}}, adapters));
}

TEST(LanAddress, RealLookupInANamespaceOfOurOwn) {
    using norvelle::test::run_process;
    if (::geteuid() != 0 || run_process({"ip", "netns", "list"}).exit_code != 0)
        GTEST_SKIP() << "network namespaces need root and iproute2";
    const std::string ns = "norvelle-lan-" + std::to_string(::getpid());
    const std::string exe =
        std::string(std::getenv("NORVELLE_BUILD_DIR")) + "/src/headless/norvelle-headless";
    ASSERT_EQ(run_process({"ip", "netns", "add", ns}).exit_code, 0);
    struct Remove {
        std::string ns;
        ~Remove() {
            norvelle::test::run_process({"ip", "netns", "del", ns});
            std::error_code ec;
            std::filesystem::remove_all("/tmp/" + ns, ec);
        }
    } remove{ns};
    auto status = [&] {
        auto r = run_process({"ip", "netns", "exec", ns, "sh", "-c",
                              "echo '{\"id\":1,\"command\":\"get_status\"}' | HOME=/tmp XDG_DATA_HOME=/tmp/" +
                                  ns + " " + exe + " 2>/dev/null"});
        return r.output;
    };
    EXPECT_NE(status().find("\"local_ip\":\"\""), std::string::npos) << status();
    // A documentation address on a veth pair inside the namespace: nothing is sent anywhere.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "exec", ns, "ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"},
             {"ip", "netns", "exec", ns, "ip", "addr", "add", "198.51.100.7/24", "dev", "va"},
             {"ip", "netns", "exec", ns, "ip", "link", "set", "vb", "up"},
             {"ip", "netns", "exec", ns, "ip", "link", "set", "va", "up"},
             // A second adapter without a default route, as a cable to the camera would be.
             {"ip", "netns", "exec", ns, "ip", "link", "add", "vc", "type", "veth", "peer", "name", "vd"},
             {"ip", "netns", "exec", ns, "ip", "addr", "add", "203.0.113.9/24", "dev", "vc"},
             {"ip", "netns", "exec", ns, "ip", "link", "set", "vd", "up"},
             {"ip", "netns", "exec", ns, "ip", "link", "set", "vc", "up"}}) {
        auto r = run_process(step);
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    EXPECT_NE(status().find("\"local_ip\":\"\""), std::string::npos) << "an address but no default route";
    EXPECT_NE(status().find("\"lan_addresses\":[{\"address\":\"198.51.100.7\",\"interface\":\"va\"},"
                            "{\"address\":\"203.0.113.9\",\"interface\":\"vc\"}]"),
              std::string::npos)
        << status();
    auto route = run_process(
        {"ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", "198.51.100.1", "dev", "va"});
    ASSERT_EQ(route.exit_code, 0) << route.output;
    EXPECT_NE(status().find("\"local_ip\":\"198.51.100.7\""), std::string::npos) << status();
    // The default route's adapter comes first whatever the system's order.
    auto second = run_process({"ip", "netns", "exec", ns, "sh", "-c",
                               "ip route del default && ip route add default via 203.0.113.1 dev vc"});
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(status().find("\"lan_addresses\":[{\"address\":\"203.0.113.9\",\"interface\":\"vc\"},"
                            "{\"address\":\"198.51.100.7\",\"interface\":\"va\"}]"),
              std::string::npos)
        << status();
}
