// Splits of a text into an owned string list of the core library, the one way the DHCP
// library cuts a line into fields: the static-host line at "=" and ",", option values at
// ",", lease records at blanks. The list may be replaced by the split (it grows); the
// owner follows it.
#pragma once

#include <varo/core.h>

namespace varo::dhcp {

enum class Items { kKeepEmpty, kDropEmpty };
// Splits `text` at any of `delims` into `list` (allocated when null): with kKeepEmpty
// "a,,b" gives three items and the empty text one, with kDropEmpty "a,,b" gives two and a
// text of delimiters only none. Returns the item count, or -1 when the split failed (the
// list is then null).
[[nodiscard]] int SplitList(core::SzListPtr& list, const char* text, const char* delims,
                            Items items);
// Item `i` of a split, or "" past its end: a field a record lacks reads as empty.
const char* ListItem(const VLIBCSzList& list, int i);

}  // namespace varo::dhcp
