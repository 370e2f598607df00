# The assembly of rc.network nat-restart-dhcp: ONE dnsmasq configuration from the fragments
# that are switched on, written to standard output. rc.network runs it as
#   LC_ALL=C awk -f rc.network-assemble.awk -v root=R -v leasefile=F -v script=S \
#       -v dnsport=P -v noping=yes|no|"" -v maxlines=N -v maxbytes=N -v maxline=N \
#       -v hostsfile=H -v optsfile=O -v baseout=B -v hostsout=HN -v optsout=ON FRAGMENT...
# with the fragments' real paths under the root R (their names in notes and "# from" lines
# are the system paths, R taken off). What it keeps and drops, and why, is described in
# rc.network's header. Notes and refusals go to standard error; exit status 3 when a
# fragment exceeds maxlines or maxbytes (nothing useful is written then).
#
# The output: a header (interfaces counted, lease file, lease script, lease limit, the root's
# port and no-ping lines), then each fragment as "# from <name>" followed by its kept lines.
# That whole configuration, on standard output, is what dnsmasq's check reads. What dnsmasq
# runs on is split in three, so that a change of reservations, blocked devices or WPAD
# reaches a running dnsmasq by a re-read (SIGHUP) instead of a restart:
#   baseout   the same without the watched lines, naming hostsfile and optsfile instead;
#   hostsout  every dhcp-host line's value (dnsmasq's dhcp-hostsfile format);
#   optsout   every dhcp-option line's value of the WPAD fragments (dhcp-optsfile format).
# The base holds nothing that follows the reservations: the lease limit counts the ranges
# alone, and of the static placeholder only its dhcp-host lines are taken (its loopback
# range and options serve no client), so a reservation change leaves the base's bytes.
function sysname(f) { return substr(f, length(root) + 1) }
function ipv4num(s,   a, i, n) {
    if (split(s, a, ".") != 4) return -1
    n = 0
    for (i = 1; i <= 4; i++) {
        if (a[i] !~ /^[0-9]+$/ || a[i] + 0 > 255) return -1
        n = n * 256 + a[i]
    }
    return n
}
# IPv6 text -> 8 hextets in h[1..8]; 0 when not IPv6 text.
function ipv6split(s, h,   left, right, l, r, nl, nr, i, k, pos) {
    if (s !~ /^[0-9A-Fa-f:]+$/ || index(s, ":") == 0) return 0
    pos = index(s, "::")
    if (pos) { left = substr(s, 1, pos - 1); right = substr(s, pos + 2) }
    else { left = s; right = "" }
    nl = (left == "") ? 0 : split(left, l, ":")
    nr = (right == "") ? 0 : split(right, r, ":")
    if (index(right, "::") || (!pos && nl != 8) || nl + nr > 8) return 0
    k = 0
    for (i = 1; i <= nl; i++) h[++k] = hex(l[i])
    for (i = nl + nr; i < 8; i++) h[++k] = 0
    for (i = 1; i <= nr; i++) h[++k] = hex(r[i])
    return 1
}
function hex(t,   i, v) {
    v = 0
    for (i = 1; i <= length(t); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(t, i, 1))) - 1
    return v
}
# Number of addresses a dhcp-range value can lease.
function rangesize(v,   t, n, i, s4, e4, a, b, same, k) {
    n = split(v, t, ",")
    for (i = 1; i <= n; i++) {
        if (t[i] ~ /^(tag|set|net):/) continue
        if ((s4 = ipv4num(t[i])) >= 0) {
            if (i < n && (e4 = ipv4num(t[i + 1])) >= s4) return e4 - s4 + 1
            return 0
        }
        if (ipv6split(t[i], a)) {
            if (i < n && ipv6split(t[i + 1], b)) {
                same = 1
                for (k = 1; k <= 6; k++) if (a[k] != b[k]) same = 0
                if (!same) return 2147483647
                e4 = b[7] * 65536 + b[8]; s4 = a[7] * 65536 + a[8]
                return (e4 >= s4) ? e4 - s4 + 1 : 0
            }
            return 0
        }
        if (i == 1) continue  # an old-style bare tag name
        return 0
    }
    return 0
}
BEGIN {
    allowed = "interface dhcp-range dhcp-option dhcp-option-force dhcp-host domain port " \
              "dhcp-boot dhcp-match dhcp-vendorclass dhcp-userclass dhcp-mac dhcp-circuitid " \
              "dhcp-remoteid dhcp-subscrid tag-if dhcp-ignore dhcp-ignore-names " \
              "dhcp-broadcast pxe-service pxe-prompt enable-ra ra-param dhcp-authoritative " \
              "dhcp-rapid-commit dhcp-fqdn dhcp-generate-names dhcp-name-match " \
              "dhcp-no-override local domain-needed bogus-priv log-dhcp quiet-dhcp " \
              "quiet-dhcp6 quiet-ra"
    nk = split(allowed, ka, " ")
    for (i = 1; i <= nk; i++) ok[ka[i]] = 1
    n = 0; nh = 0; no = 0; leases = 0; ports = ""; realif = 0; toobig = 0
}
FNR == 1 {
    name = sysname(FILENAME)
    staticholder = (name == "/etc/dhcpd/dhcpd-static-static.conf")
    placeholder = (staticholder || name == "/etc/dhcpd/dhcpd-dns-dns.conf")
    wpad = (name ~ /^\/etc\/dhcpd\/wpad-/)
    body[++n] = "# from " name
    bytes = 0
}
{
    bytes += length($0) + 1
    if (FNR > maxlines || bytes > maxbytes) {
        printf("rc.network: refused the new DHCP configuration: %s holds more than %d lines or %d bytes; kept the last configuration that passed\n", name, maxlines, maxbytes) > "/dev/stderr"
        toobig = 1
        exit 3
    }
    if (length($0) > maxline) {
        printf("rc.network: dropped from %s: a line of %d bytes (dnsmasq reads at most %d as one line)\n", name, length($0), maxline) > "/dev/stderr"
        next
    }
    line = $0
    sub(/\r$/, "", line)
    if (line ~ /^[ \t]*(#|$)/) next
    key = line; value = ""
    if ((eq = index(line, "=")) > 0) { key = substr(line, 1, eq - 1); value = substr(line, eq + 1) }
    gsub(/^[ \t]+|[ \t]+$/, "", key)
    if (!(key in ok)) {
        printf("rc.network: dropped from %s: %s\n", name, line) > "/dev/stderr"
        next
    }
    if (staticholder && key != "dhcp-host") next
    if (key == "interface") {
        if (placeholder) next
        if (value in seenif) next
        seenif[value] = 1; realif++
    }
    if (key == "port") {
        if (ports != "") next
        ports = value
    }
    if (key == "dhcp-range") leases += rangesize(value)
    body[++n] = line
    if (key == "dhcp-host") { watched[n] = 1; hosts[++nh] = value }
    if (wpad && key == "dhcp-option") { watched[n] = 1; opts[++no] = value }
}
END {
    if (toobig) exit 3
    if (leases < 1000) leases = 1000
    if (leases > 2147483647) leases = 2147483647
    header("/dev/stdout")
    for (i = 1; i <= n; i++) print body[i] > "/dev/stdout"
    header(baseout)
    printf("dhcp-hostsfile=%s\ndhcp-optsfile=%s\n", hostsfile, optsfile) > baseout
    # A fragment's "# from" line only above lines of its own: a fragment that holds only
    # re-read lines (WPAD, blocked devices) leaves the base alone when it comes or goes.
    from = ""
    for (i = 1; i <= n; i++) {
        if (i in watched) continue
        if (body[i] ~ /^# from /) { from = body[i]; continue }
        if (from != "") { print from > baseout; from = "" }
        print body[i] > baseout
    }
    printf("") > hostsout
    for (i = 1; i <= nh; i++) print hosts[i] > hostsout
    printf("") > optsout
    for (i = 1; i <= no; i++) print opts[i] > optsout
    if (close("/dev/stdout") || close(baseout) || close(hostsout) || close(optsout)) exit 4
}
function header(out) {
    printf("# Assembled by /etc/rc.network nat-restart-dhcp from the fragments switched on.\n") > out
    printf("# interfaces: %d\n", realif) > out
    printf("dhcp-leasefile=%s\n", leasefile) > out
    printf("dhcp-script=%s\n", script) > out
    printf("dhcp-lease-max=%d\n", leases) > out
    if (ports == "" && dnsport != "") printf("port=%s\n", dnsport) > out
    if (noping == "yes") printf("no-ping\n") > out
}
