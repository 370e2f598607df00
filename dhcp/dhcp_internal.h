// The DHCP library's internal headers in one include, for the handlers until they include
// the header of each concern they use.
#pragma once

#include "dnsmasq_lines.h"
#include "field_lists.h"
#include "lease_records.h"
#include "paths.h"
#include "static_hosts.h"
#include "validators.h"
