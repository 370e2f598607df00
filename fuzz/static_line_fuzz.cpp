// Fuzzes the static-host line parser with arbitrary lines: it must never read past the
// fields a split gave or overrun its fixed output buffers.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "varodhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    char identifier[1024] = "";
    char ip[46] = "";
    char hostname[1024] = "";
    readStaticConf(identifier, ip, hostname, line.c_str());
    return 0;
}
