// The one logging macro of the module: every line goes to syslog with the prefix
// "<unit>:<line> ". Each source unit defines `kLogUnit`, the name its lines carry.
// The module never calls openlog/closelog: the loading process owns the log set-up.
#pragma once

#include <syslog.h>

#define VARO_LOG(prio, fmt, ...) ::syslog((prio), "%s:%d " fmt, kLogUnit, __LINE__, ##__VA_ARGS__)
#define VARO_LOG_ERR(fmt, ...) VARO_LOG(LOG_ERR, fmt, ##__VA_ARGS__)
#define VARO_LOG_WARN(fmt, ...) VARO_LOG(LOG_WARNING, fmt, ##__VA_ARGS__)
