// VARONetIsSameSubnet: two dotted IPv4 texts under a dotted netmask.
#include <gtest/gtest.h>
#include <varo/net.h>

namespace {

// Runs one table of address pairs through VARONetIsSameSubnet, which must return 1 when both
// addresses agree in the bits the mask keeps, and 0 when they differ or an input is null or cannot
// be parsed.
TEST(NetSubnetTest, ComparesNetworksUnderTheMask) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        const char* mask;
        int expected;
    };
    const Case cases[] = {
        {"same /24", "192.168.1.10", "192.168.1.254", "255.255.255.0", 1},
        {"other /24", "192.168.1.10", "192.168.2.10", "255.255.255.0", 0},
        {"same /16", "192.168.1.10", "192.168.200.1", "255.255.0.0", 1},
        {"split by /25", "10.0.0.127", "10.0.0.128", "255.255.255.128", 0},
        {"host mask, same", "10.0.0.1", "10.0.0.1", "255.255.255.255", 1},
        {"host mask, other", "10.0.0.1", "10.0.0.2", "255.255.255.255", 0},
        {"empty mask joins all", "1.2.3.4", "200.1.1.1", "0.0.0.0", 1},
        {"address unparsable", "192.168.1.300", "192.168.1.1", "255.255.255.0", 0},
        {"address short", "192.168.1", "192.168.1.1", "255.255.255.0", 0},
        {"address empty", "", "", "255.255.255.0", 0},
        {"address with blank", " 192.168.1.1", "192.168.1.1", "255.255.255.0", 0},
        {"address IPv6", "fe80::1", "fe80::2", "255.255.255.0", 0},
        {"mask unparsable", "192.168.1.1", "192.168.1.2", "/24", 0},
        {"null address", nullptr, "192.168.1.2", "255.255.255.0", 0},
        {"null mask", "192.168.1.1", "192.168.1.2", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VARONetIsSameSubnet(c.a, c.b, c.mask), c.expected);
        // One-sided bad addresses stand only in `a`, so the swapped call tests them as second
        // argument.
        EXPECT_EQ(VARONetIsSameSubnet(c.b, c.a, c.mask), c.expected);
    }
}

}  // namespace
