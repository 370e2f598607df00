// The validators called directly, one table of hostile inputs per concept beside the
// nearest inputs that must pass, so that a check that refuses too much fails here as well
// as one that lets a line breaker through. The handler and writer tests show the same
// refusals as answers and untouched files.
#include "validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_conf_builder.h"
#include "wpad_cases.h"

namespace varo::test {
namespace {

using namespace std::string_literals;

// One row of a table: a label for the failure trace, the input, and the verdict the validator must
// give. Rows with `ok` true are as much a part of the test as the refusals, since a validator that
// refused everything would pass without them.
struct Case {
    const char* name;
    // A std::string and not a C string, because the NUL rows need their length. In the first table
    // "eth\0"s and "0" are joined from two literals, as "\00" in one literal would be read as a
    // single octal escape and the character after the NUL would be lost.
    std::string text;
    bool ok;
};

// Runs one validator over a whole table. EXPECT and not ASSERT lets the rows after a wrong verdict
// still run, and the trace names the row, which matters where the text has unprintable bytes.
void Check(bool (*valid)(std::string_view), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid(c.text), c.ok) << '"' << c.text << '"';
    }
}

TEST(ValidatorsTest, ConfName) {
    // The '!' is judged by its position: "eth!0" passes and "!eth0" does not. Dots, dashes and '@'
    // pass, while a slash, a comma, a quote, a blank or a control byte is refused wherever it
    // stands.
    const std::vector<Case> cases = {
        {"interface", "eth0", true},
        {"tag with dot, dash and at", "br-lan.10@x", true},
        {"inner '!'", "eth!0", true},
        {"empty", "", false},
        {"slash", "eth0/..", false},
        {"parent directory", "../x", false},
        {"blank", "eth 0", false},
        {"tab", "eth\t0", false},
        {"line feed", "eth0\ninterface=lo", false},
        {"carriage return", "eth0\r", false},
        {"NUL", "eth\0"s + "0", false},
        {"control byte", "eth\x01", false},
        {"comma", "eth0,lo", false},
        {"double quote", "eth\"0", false},
        {"leading '!'", "!eth0", false},
    };
    Check(varo::dhcp::IsSafeConfName, cases);
    // The pointer form must answer false for null instead of building a string_view from it; for
    // other text it is held to the same verdicts as the plain form.
    EXPECT_FALSE(varo::dhcp::IsSafeConfNameArg(nullptr));
    EXPECT_TRUE(varo::dhcp::IsSafeConfNameArg("eth0"));
    EXPECT_FALSE(varo::dhcp::IsSafeConfNameArg("a/b"));
}

TEST(ValidatorsTest, MacAddressAndClientIdentifier) {
    // Two refused rows are 17 characters long, just like a real address: "2:00:00:aa:bb:cc:" and
    // "02:00:00:aa:bb:c,". A check of the length alone would let them through, so the place of
    // each digit and colon has to be tested.
    const std::vector<Case> cases = {
        {"lower case", "02:00:00:aa:bb:cc", true},
        {"upper case", "02:00:00:AA:BB:CC", true},
        {"five pairs", "02:00:00:aa:bb", false},
        {"seven pairs", "02:00:00:aa:bb:cc:dd", false},
        {"dashes", "02-00-00-aa-bb-cc", false},
        {"not hexadecimal", "02:00:00:aa:bb:cg", false},
        {"single digit", "2:00:00:aa:bb:cc:", false},
        {"trailing line feed", "02:00:00:aa:bb:cc\n", false},
        {"trailing comma", "02:00:00:aa:bb:c,", false},
        {"empty", "", false},
    };
    Check(varo::dhcp::IsMacAddress, cases);
    // The loop starts at 1 because "00" is already the first pair: 129 more make 130 pairs, or 2 +
    // 129 * 3 = 389 characters. Adding ":ff" below gives the 131 pairs that are one too many.
    const std::string longest = [] {
        std::string id = "00";
        for (int i = 1; i < 130; ++i) id += ":ab";
        return id;
    }();
    // Here the number of pairs may vary from 1 to 130, unlike in a MAC. "00: 1" has the length of
    // two pairs, so it fails only if a blank is not taken for a digit, as a lenient number parser
    // would do.
    const std::vector<Case> identifiers = {
        {"one pair", "01", true},
        {"DUID", "00:01:00:01:2a:3b:4c:5d", true},
        {"130 pairs", longest, true},
        {"131 pairs", longest + ":ff", false},
        {"empty", "", false},
        {"one digit", "1", false},
        {"trailing colon", "01:", false},
        {"equals sign", "00:01=", false},
        {"comma", "00,01", false},
        {"blank", "00: 1", false},
    };
    Check(varo::dhcp::IsClientIdentifier, identifiers);
    // The identifier of an IPv4 client as dnsmasq writes it: a MAC, or the hardware type
    // before 1 to 16 bytes of another hardware's address.
    const std::vector<Case> hardware = {
        {"Ethernet MAC", "02:00:00:aa:bb:cc", true},
        {"type 6", "06-02:11:22:33:55:04", true},
        {"one byte", "06-02", true},
        {"type 32, 16 bytes", "20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", true},
        {"17 bytes", "20-00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01", false},
        {"no bytes", "06-", false},
        {"one-digit type", "6-02:11:22:33:55:04", false},
        {"type not hexadecimal", "0g-02:11:22:33:55:04", false},
        {"colon after the type", "06:02:11:22:33:55:04", false},
        {"blank in the address", "06-02: 1:22:33:55:04", false},
    };
    // The type is two hexadecimal digits, so "20-" is type 32. "06:02:11:22:33:55:04" must fail
    // both ways: it has no dash after the type, and its seven pairs are one too many for a MAC.
    Check(varo::dhcp::IsHardwareIdentifier, hardware);
    // The two numbers are the least and the most pairs allowed, both inclusive. The text has three
    // pairs: 3 to 3 takes it, 1 to 2 finds one too many, 4 to 8 one too few.
    EXPECT_TRUE(varo::dhcp::IsHexPairs("ab:cd:ef", 3, 3));
    EXPECT_FALSE(varo::dhcp::IsHexPairs("ab:cd:ef", 1, 2));
    EXPECT_FALSE(varo::dhcp::IsHexPairs("ab:cd:ef", 4, 8));
}

TEST(ValidatorsTest, StaticHostField) {
    // The field becomes one part of a comma-separated line, so a comma would open a further field:
    // "a,ignore" would hand dnsmasq its `ignore` keyword. Empty text passes, and so do the
    // brackets and colons of an IPv6 address.
    const std::vector<Case> cases = {
        {"host name", "laptop", true},
        {"bracketed address", "[fd00::1]", true},
        {"empty", "", true},
        {"comma", "a,ignore", false},
        {"equals sign", "a=b", false},
        {"line feed", "a\ndhcp-script=/bin/sh", false},
        {"carriage return", "a\r", false},
        {"NUL", "a\0b"s, false},
    };
    Check(varo::dhcp::IsStaticHostField, cases);
}

TEST(ValidatorsTest, DnsmasqHostName) {
    // The longest label that passes; one more character makes the refused row of 64.
    const std::string l63(63, 'a');
    const std::vector<Case> cases = {
        {"empty: no name", "", true},
        {"plain", "laptop", true},
        {"underscore inside", "lap_top", true},
        {"trailing dash", "lap-", true},
        {"lease time as a label", "5m.lan", true},
        {"last label with a letter", "x.5m", true},
        {"mixed-case keyword", "Infinite", true},
        {"63-character label", l63, true},
        {"64-character label", l63 + "a", false},
        {"all digits", "1234", false},
        {"last label all digits", "host.42", false},
        {"lease time", "5m", false},
        {"lease time upper case", "2H", false},
        {"infinite", "infinite", false},
        {"ignore", "ignore", false},
        {"leading dash", "-x", false},
        {"leading underscore", "_x", false},
        {"empty label", "a..b", false},
        {"trailing dot", "a.", false},
        {"blank", "a b", false},
        {"comma", "a,b", false},
        {"non-ASCII", "caf\xc3\xa9", false},
    };
    // dnsmasq tells the fields of a host line apart by their look, so a name that reads as a lease
    // time or a keyword is refused. Only the whole text counts: "5m" fails, "5m.lan" and "x.5m"
    // pass. Case matters for the keyword but not for the unit letter: "Infinite" passes, "2H" does
    // not.
    Check(varo::dhcp::IsDnsmasqHostName, cases);
}

TEST(ValidatorsTest, Url) {
    // The accepted rows come from the list in wpad_cases.h, so a URL added there is checked here
    // as well.
    std::vector<Case> cases;
    for (const wpad::UrlCase& c : wpad::AcceptedUrls()) cases.push_back({c.name, c.url, true});
    const std::vector<Case> refused = {
        {"line feed", "http://a/\nx", false},
        {"tab", "http://a/\tx", false},
        {"NUL", "http://a/\0x"s, false},
        {"double quote", "http://a/\"x", false},
        {"comment", "http://a/b #c", false},
        {"leading blank", " http://a/b", false},
        {"trailing blank", "http://a/b ", false},
        {"number", "1234", false},
        {"number with a size letter", "12b", false},
        {"size letter alone", "b", false},
        {"IPv4 address", "10.1.2.3", false},
        {"IPv4 prefix", "10.0.0.1/24", false},
        {"hexadecimal bytes", "ab:cd", false},
        {"256 characters", "http://x/" + std::string(247, 'a'), false},
    };
    // The rows from "number" to "hexadecimal bytes" contain nothing that breaks a line. They are
    // refused because dnsmasq picks an option's type by the look of its value and would send them
    // as numbers or addresses, not as text. The last row is 9 + 247 = 256 characters long.
    cases.insert(cases.end(), refused.begin(), refused.end());
    Check(varo::dhcp::IsSafeUrl, cases);
}

TEST(ValidatorsTest, BootFileName) {
    // Bytes from 0x80 up must pass, while DEL and the control bytes must not. Where char is signed
    // those high bytes are negative, so a plain "less than blank" comparison would wrongly refuse
    // the UTF-8 row. Backslashes, '=' and ';' pass too; a comma does not, as it would begin the
    // server name.
    Check(varo::dhcp::IsBootFileName,
          {
              {"file", "pxelinux.0", true},
              {"path", "boot/x86_64/grubx64.efi", true},
              {"Windows path", "boot\\x86\\wdsnbp.com", true},
              {"punctuation", "ipxe.efi?a=1&b=$c;'d'", true},
              {"UTF-8", "d\xc3\xa9mo.0", true},
              {"empty", "", false},
              {"comma adds a server", "pxelinux.0,evilserver,10.66.6.6", false},
              {"blank", "pxelinux.0 x", false},
              {"tab", "pxelinux.0\tx", false},
              {"line feed", "a.0\ndhcp-script=/bin/sh", false},
              {"NUL", "a.0\0x"s, false},
              {"comment", "a.0#x", false},
              {"quote", "\"a.0\"", false},
              {"DEL", "a.0\x7f", false},
          });
}

TEST(ValidatorsTest, DnsmasqLineLength) {
    // The limit holds for each line by itself and leaves out its line feed: 1023 bytes plus a line
    // feed pass. A last line without a line feed is measured too, so an overlong one cannot slip
    // by at the end of the text.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"1023 bytes", std::string(1023, 'x'), true},
        {"1023 bytes and a line feed", std::string(1023, 'x') + "\n", true},
        {"short lines", "a\nb\n\nc", true},
        {"1024 bytes", std::string(1024, 'x'), false},
        {"a long line after short ones", "a\nb\n" + std::string(1024, 'x') + "\nc\n", false},
        {"a long last line without line feed", "a\n" + std::string(2000, 'x'), false},
    };
    Check(varo::dhcp::FitsDnsmasqLines, cases);
}

// The record checks: every member that becomes part of a path or a line, and the array
// bounds a C caller may leave unterminated.
TEST(ValidatorsTest, WritableRecords) {
    // The unedited record must pass first; otherwise the refusals below could come from the
    // builder's defaults and not from the edit.
    EXPECT_TRUE(varo::dhcp::IsWritableServerConf(MakeServerConf({})));
    struct RecordCase {
        const char* name;
        // Changes the record in place. The lambdas capture nothing, which is what lets them
        // convert to a plain function pointer.
        void (*edit)(DhcpServerConf&);
        bool ok;
    };
    // The accepted rows mark the borders: a lease time of -1 is allowed and -2 is not, and the
    // router and first DNS server may be empty while the netmask may not. The unterminated rows
    // fill an array to its last byte, so the check has to stop at the array's size instead of
    // searching on for a NUL.
    const RecordCase cases[] = {
        {"no lease time", [](DhcpServerConf& c) { c.leaseTime = -1; }, true},
        {"empty router and DNS", [](DhcpServerConf& c) { c.router[0] = c.dns1[0] = '\0'; }, true},
        {"lease time below -1", [](DhcpServerConf& c) { c.leaseTime = -2; }, false},
        {"unsafe interface", [](DhcpServerConf& c) { c.ifname[3] = '/'; }, false},
        {"unsafe tag", [](DhcpServerConf& c) { c.tag[0] = '!'; }, false},
        {"start not IPv4", [](DhcpServerConf& c) { c.startIp[0] = 'x'; }, false},
        {"empty netmask", [](DhcpServerConf& c) { c.netmask[0] = '\0'; }, false},
        {"router not IPv4", [](DhcpServerConf& c) { c.router[0] = 'x'; }, false},
        {"line break in domain", [](DhcpServerConf& c) { c.domain[0] = '\n'; }, false},
        {"unterminated tag",
         [](DhcpServerConf& c) { std::fill(std::begin(c.tag), std::end(c.tag), 'a'); }, false},
        {"unterminated dns2",
         [](DhcpServerConf& c) { std::fill(std::begin(c.dns2), std::end(c.dns2), '1'); }, false},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so that no edit carries over into the next.
        DhcpServerConf conf = MakeServerConf({});
        c.edit(conf);
        EXPECT_EQ(varo::dhcp::IsWritableServerConf(conf), c.ok);
        // The network-boot record embeds the server record as `base`, and the same edit must lead
        // to the same verdict through it.
        DhcpPXEServerConf pxe = MakePxeConf({});
        pxe.base = conf;
        EXPECT_EQ(varo::dhcp::IsWritablePxeConf(pxe), c.ok);
    }

    // The longest line a record makes is its domain-search line ("eth00" tag): a domain that
    // brings it to 1023 bytes is written, one more byte, or blanks that would push a second
    // directive past dnsmasq's 1024-byte piece, are refused.
    const size_t searchPrefix = std::string("dhcp-option=tag:eth00,option:domain-search,").size();
    // The prefix is 43 bytes long, which leaves 980 of the 1023 for the domain.
    const std::string fitting(varo::dhcp::kMaxDnsmasqLine - searchPrefix, 'a');
    const struct {
        const char* name;
        std::string domain;
        std::string bootFile;
        bool ok;
    } longCases[] = {
        {"domain line of 1023 bytes", fitting, "", true},
        {"domain line of 1024 bytes", fitting + "a", "", false},
        {"domain padded to smuggle a directive", "lan" + std::string(1100, ' ') + "enable-tftp", "",
         false},
        {"boot line of 1023 bytes", "", std::string(1023 - 20, 'b'), true},
        {"boot line of 1024 bytes", "", std::string(1024 - 20, 'b'), false},
    };
    // In the padded row the prefix, "lan" and the blanks take 43 + 3 + 1100 = 1146 bytes, so
    // "enable-tftp" would begin beyond the first piece dnsmasq reads and could be taken as a line
    // of its own.
    for (const auto& c : longCases) {
        SCOPED_TRACE(c.name);
        ServerConfFields f;
        f.domain = c.domain;
        f.bootFile = c.bootFile;
        // An empty boot file selects the server check. The domain rows need that one, because the
        // network-boot check refuses a domain of this length for another reason, as the last row
        // of the next table shows.
        if (c.bootFile.empty()) {
            EXPECT_EQ(varo::dhcp::IsWritableServerConf(MakeServerConf(f)), c.ok);
        } else {
            EXPECT_EQ(varo::dhcp::IsWritablePxeConf(MakePxeConf(f)), c.ok);
        }
    }

    // The network-boot record takes only a domain name as the server store does: no list,
    // no range, at most 253 characters in labels of 63.
    const struct {
        const char* name;
        std::string domain;
        bool ok;
    } pxeDomains[] = {
        {"none", "", true},
        {"name", "boot.lan", true},
        {"253 characters",
         std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
             std::string(61, 'd'),
         true},
        {"254 characters",
         std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
             std::string(62, 'd'),
         false},
        {"range", "lan,10.0.0.0/8,local", false},
        {"list", "a.lan,b.lan", false},
        {"label of 64", std::string(64, 'd'), false},
        {"blank", "boot lan", false},
        {"longest server line", fitting, false},
    };
    for (const auto& c : pxeDomains) {
        SCOPED_TRACE(c.name);
        ServerConfFields f;
        f.domain = c.domain;
        // A boot file known to pass, so that the domain alone decides the verdict.
        f.bootFile = "pxelinux.0";
        EXPECT_EQ(varo::dhcp::IsWritablePxeConf(MakePxeConf(f)), c.ok);
    }

    ServerConfFields boot;
    boot.bootFile = "pxelinux.0";
    EXPECT_TRUE(varo::dhcp::IsWritablePxeConf(MakePxeConf(boot)));
    // The same fields as just accepted, now with a line feed in the boot file that would start a
    // second directive, so the refusal can only come from that.
    boot.bootFile = "pxelinux.0\ndhcp-script=/bin/sh";
    EXPECT_FALSE(varo::dhcp::IsWritablePxeConf(MakePxeConf(boot)));
    DhcpPXEServerConf unterminated = MakePxeConf({});
    // Written straight into the array, over its terminator too: the boot file is the network-boot
    // record's own member, which the edits of `base` above do not reach.
    std::fill(std::begin(unterminated.bootFile), std::end(unterminated.bootFile), 'a');
    EXPECT_FALSE(varo::dhcp::IsWritablePxeConf(unterminated));
}

}  // namespace
}  // namespace varo::test
