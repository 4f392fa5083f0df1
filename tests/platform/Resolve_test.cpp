/*
 * Checks that ResolveIPv4 gives addresses in network byte order: dotted quads as written,
 * localhost as loopback, and no value for empty, out-of-range, unresolvable or IPv6 names.
 */
#include "Resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using platform::LoopbackIPv4;
using platform::ResolveIPv4;

TEST(Resolve, DottedAddressesResolveToThemselvesInNetworkOrder) {
    EXPECT_EQ(ResolveIPv4("127.0.0.1"), LoopbackIPv4());
    EXPECT_EQ(ResolveIPv4("127.3.4.5"), htonl(0x7F030405));
    EXPECT_EQ(LoopbackIPv4(), htonl(0x7F000001));
}

TEST(Resolve, LocalhostIsTheLoopbackAddress) {
    EXPECT_EQ(ResolveIPv4("localhost"), LoopbackIPv4());
}

TEST(Resolve, NamesThatDoNotResolveGiveNothing) {
    for (const char* name : {"", "300.1.1.1", "no such host.invalid", "::1"})
        EXPECT_FALSE(ResolveIPv4(name).has_value()) << name;
}
