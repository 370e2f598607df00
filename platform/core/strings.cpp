// String lists, the splitters (C lists and C++ views), trimming and the bounded copy.
//
// A list keeps one private copy of the text it was filled from, with the delimiters
// replaced by NULs, and item pointers into that copy; so a split costs one allocation and
// reading an item is a pointer access. A list grows in place when a split needs more room
// than it was allocated with, so callers' list addresses stay valid.
#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "varo/core.h"

namespace {

struct SzListImpl {
    VLIBCSzList pub;  // first member: the public view callers hold
    std::vector<char*> items;
    std::string text;
};
static_assert(offsetof(SzListImpl, pub) == 0);

SzListImpl* Impl(VLIBCSzList* list) { return reinterpret_cast<SzListImpl*>(list); }

void Publish(SzListImpl* impl) {
    impl->pub.count = static_cast<int32_t>(impl->items.size());
    if (impl->items.capacity() > static_cast<size_t>(impl->pub.capacity))
        impl->pub.capacity = static_cast<int32_t>(impl->items.capacity());
    impl->pub.items = impl->items.data();
}

// Splits `text` at any of `delims`. keepEmpty: strsep semantics (n delimiters give n+1
// items); otherwise strtok semantics (empty items dropped).
int Split(const char* text, const char* delims, VLIBCSzList** list, bool keepEmpty) {
    if (text == nullptr || delims == nullptr || list == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (*list == nullptr) {
        *list = VLIBCSzListAlloc(512);
        if (*list == nullptr) return -1;
    }
    SzListImpl* impl = Impl(*list);
    impl->items.clear();
    impl->text.assign(text);
    char* p = impl->text.data();
    char* const end = p + impl->text.size();
    char* start = p;
    for (;; ++p) {
        const bool atEnd = (p == end);
        if (atEnd || strchr(delims, *p) != nullptr) {
            if (!atEnd) *p = '\0';
            if (keepEmpty || p != start) impl->items.push_back(start);
            if (atEnd) break;
            start = p + 1;
        }
    }
    Publish(impl);
    return impl->pub.count;
}

}  // namespace

extern "C" {

VLIBCSzList* VLIBCSzListAlloc(int capacity) {
    if (capacity < 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto* impl = new (std::nothrow) SzListImpl();
    if (impl == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        impl->items.reserve(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        delete impl;
        errno = ENOMEM;
        return nullptr;
    }
    impl->pub.capacity = capacity;
    Publish(impl);
    return &impl->pub;
}

void VLIBCSzListFree(VLIBCSzList* list) { delete Impl(list); }

void VLIBCSzListRemoveAll(VLIBCSzList* list) {
    if (list == nullptr) return;
    SzListImpl* impl = Impl(list);
    impl->items.clear();
    impl->text.clear();
    Publish(impl);
}

int VLIBCStrSep(const char* text, const char* delims, VLIBCSzList** list) {
    try {
        return Split(text, delims, list, true);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int VLIBCStrTok(const char* text, const char* delims, VLIBCSzList** list) {
    try {
        return Split(text, delims, list, false);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int VLIBCStrTrimSpace(char* text, int /*flags*/) {
    if (text == nullptr) return -1;
    const std::string_view trimmed = varo::core::TrimSpace(text);
    memmove(text, trimmed.data(), trimmed.size());
    text[trimmed.size()] = '\0';
    return static_cast<int>(trimmed.size());
}

}  // extern "C"

namespace varo::core {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> SplitFields(std::string_view text, char delim) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t end = text.find(delim);
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return fields;
        text.remove_prefix(end + 1);
    }
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool CopyBounded(char* dst, size_t size, std::string_view src) {
    if (dst == nullptr || size == 0) return src.empty();
    const size_t n = src.size() < size ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n == src.size();
}

}  // namespace varo::core
