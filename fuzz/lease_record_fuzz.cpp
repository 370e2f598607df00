// Fuzzes the lease-log record readers with arbitrary records: the fixed output buffers
// must hold whatever a record carries.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "varodhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static varo::test::TempRoot root;  // getExpireTime consults the root's static-host file
    const std::string record(reinterpret_cast<const char*>(data), size);
    char identifier[1024] = "", ip[46] = "", hostname[1024] = "", expire[1024] = "", ifname[16] = "";
    readClientList(identifier, ip, hostname, expire, ifname, record.c_str());
    DHCPExtractLeaseRecord(identifier, ip, hostname, expire, ifname, record.c_str());
    return 0;
}
