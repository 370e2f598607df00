// WPAD URLs that dnsmasq 2.90 hands to DHCP clients unchanged, shared by the handler tests
// (which check the fragment line and the read-back) and the dnsmasq test (which checks
// every such fragment with `dnsmasq --test`). Each one sits next to a value the handler
// refuses because dnsmasq would send something else.
#pragma once

#include <string>
#include <vector>

namespace varo::test::wpad {

struct UrlCase {
    const char* name;
    std::string url;
};

inline std::vector<UrlCase> AcceptedUrls() {
    return {
        {"plain URL", "http://wpad.example/wpad.dat"},
        {"URL on an IPv4 address", "http://10.1.2.3/proxy.pac"},
        {"commas stay in the text", "http://a/b,c,d"},
        {"blanks around a comma", "a , b"},
        {"hash without a blank before it", "http://a/p#frag"},
        {"hash first", "#x"},
        {"inner blanks", "a  b"},
        {"backslash", "http://a/b\\c"},
        {"equals and query", "http://a/wpad.dat?x=1&y=2"},
        {"hexadecimal bytes with a comma", "ab,cd"},
        {"a dash alone", "-"},
        {"brackets", "[1]"},
        {"letters after digits and a dash", "x-b"},
        {"UTF-8 text", "http://\xc3\xa9.example/\xc3\xbc"},
        {"DEL byte", "a\177b"},
        {"the longest option value", "http://x/" + std::string(246, 'a')},
        {"empty", ""},
    };
}

}  // namespace varo::test::wpad
