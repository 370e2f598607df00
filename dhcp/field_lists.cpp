// field_lists: the owned-list splits of the DHCP library, on the core library's
// VLIBCStrSep and VLIBCStrTok; it does not log.
#include "field_lists.h"

namespace varo::dhcp {

int SplitList(core::SzListPtr& list, const char* text, const char* delims, Items items) {
    VLIBCSzList* raw = list.release();
    const int count = items == Items::kKeepEmpty ? VLIBCStrSep(text, delims, &raw)
                                                 : VLIBCStrTok(text, delims, &raw);
    list.reset(raw);
    return list ? count : -1;
}

const char* ListItem(const VLIBCSzList& list, int i) {
    return i >= 0 && i < list.count ? list.items[i] : "";
}

}  // namespace varo::dhcp
