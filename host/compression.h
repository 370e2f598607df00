// Compression of large answers for `serve`: a body of kCompressFrom bytes or more, of a
// text type (JSON, HTML, CSS, JavaScript, plain text, SVG), goes out gzip-encoded (zlib,
// level 1, in this process) to a client whose Accept-Encoding allows gzip. Level 1 because
// the largest answers (a client list of 100,000 leases, 10.7 MB) must not cost the device
// more time to compress than they save on the link: level 1 makes such a list 3 to 10
// times smaller in a fraction of the time it takes to build it. Smaller answers go out as
// they are: below a few segments the bytes saved do not pay for the work. An answer of the
// size and type to be compressed carries "Vary: Accept-Encoding" either way, since its
// encoding depends on the request's header. The engine calls CompressAnswer once per
// answer, just before it writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_engine.h"

namespace varo::host {

inline constexpr size_t kCompressFrom = 8 << 10;

// Whether an Accept-Encoding value allows gzip: "gzip" (or "x-gzip") or "*" with a q-value
// above 0, "gzip" taking precedence over "*". A null or empty value allows none.
[[nodiscard]] bool AcceptsGzip(const std::string* acceptEncoding);

// `data` as one gzip member, at level 1; none if zlib fails.
[[nodiscard]] std::optional<std::string> Gzip(std::string_view data);

// Compresses `answer` for `request` as described above: a new body, "Content-Encoding:
// gzip" and "Vary: Accept-Encoding". An answer that already has a Content-Encoding or an
// ETag (a strong tag names one representation, the identity one) is left alone.
void CompressAnswer(const HttpRequest& request, HttpAnswer& answer);

}  // namespace varo::host
