// gzip for large answers (see compression.h). Relies on zlib's deflate with a gzip wrapper
// and on the engine's request and answer types; keeps nothing between answers.
#include "compression.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace varo::host {

namespace {

// One deflate stream, ended on every path.
struct DeflateEnd {
    void operator()(z_stream* stream) const {
        deflateEnd(stream);
        delete stream;
    }
};
using DeflatePtr = std::unique_ptr<z_stream, DeflateEnd>;

constexpr int kLevel = 1;
// zlib's window of 32 KiB, plus 16: a gzip header and trailer around the deflate data.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The q-value of one element of an Accept-Encoding list ("gzip;q=0.5"): 1 without one, 0
// for one that does not read as a number.
double QValue(std::string_view params) {
    while (!params.empty()) {
        const size_t semicolon = params.find(';');
        const std::string_view param = Trim(params.substr(0, semicolon));
        params =
            semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
        if (param.empty() || Lower(param[0]) != 'q') continue;
        const std::string_view rest = Trim(param.substr(1));
        if (rest.empty() || rest[0] != '=') continue;
        const std::string value(Trim(rest.substr(1)));
        char* end = nullptr;
        const double q = std::strtod(value.c_str(), &end);
        return end != value.c_str() && *end == '\0' ? q : 0;
    }
    return 1;
}

// The text types worth compressing; images other than SVG are compressed already.
bool IsTextType(std::string_view type) {
    return StartsWithNoCase(type, "text/") || StartsWithNoCase(type, "application/json") ||
           StartsWithNoCase(type, "application/javascript") ||
           StartsWithNoCase(type, "image/svg+xml");
}

bool HasHeader(const HttpAnswer& answer, std::string_view name) {
    for (const auto& header : answer.headers)
        if (EqualsNoCase(header.first, name)) return true;
    return false;
}

}  // namespace

bool AcceptsGzip(const std::string* acceptEncoding) {
    if (acceptEncoding == nullptr) return false;
    std::string_view list = *acceptEncoding;
    std::optional<bool> gzip;
    std::optional<bool> any;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const size_t semicolon = element.find(';');
        const std::string_view coding = Trim(element.substr(0, semicolon));
        const bool allowed =
            semicolon == std::string_view::npos || QValue(element.substr(semicolon + 1)) > 0;
        if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip"))
            gzip = allowed;
        else if (coding == "*")
            any = allowed;
    }
    return gzip ? *gzip : any.value_or(false);
}

std::optional<std::string> Gzip(std::string_view data) {
    // One deflate call over the whole body: zlib's counts are 32-bit.
    if (data.size() > UINT_MAX / 2) return std::nullopt;
    auto* raw = new z_stream{};
    if (deflateInit2(raw, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        delete raw;
        return std::nullopt;
    }
    const DeflatePtr stream(raw);
    // With room for deflateBound, one Z_FINISH call compresses everything.
    std::string out(deflateBound(stream.get(), static_cast<uLong>(data.size())), '\0');
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream->avail_in = static_cast<uInt>(data.size());
    stream->next_out = reinterpret_cast<Bytef*>(out.data());
    stream->avail_out = static_cast<uInt>(out.size());
    if (deflate(stream.get(), Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(stream->total_out);
    return out;
}

void CompressAnswer(const HttpRequest& request, HttpAnswer& answer) {
    if (answer.body.size() < kCompressFrom || !IsTextType(answer.contentType) ||
        HasHeader(answer, "Content-Encoding") || HasHeader(answer, "ETag"))
        return;
    answer.headers.emplace_back("Vary", "Accept-Encoding");
    if (!AcceptsGzip(request.Header("Accept-Encoding"))) return;
    std::optional<std::string> compressed = Gzip(answer.body);
    if (!compressed) return;
    answer.body = std::move(*compressed);
    answer.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace varo::host
