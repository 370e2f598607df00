// The administration page's static files: which file under the web folder a URL path names,
// with its content type, and where that folder is. serve answers every path outside the API
// from here. Relies only on the standard library's filesystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varo::host {

struct StaticFile {
    std::string body;
    std::string contentType;
};

// The file under webRoot that urlPath names ("/" -> "/index.html"), with its type from the
// extension (html, js as text/javascript, css, svg, png, json, ico; else nullopt). nullopt for
// a missing file, a directory, a path with "..", NUL, backslash or percent-encoded dots/slashes,
// and any path whose real location (after symlinks) is outside webRoot.
[[nodiscard]] std::optional<StaticFile> FindStaticFile(const std::string& webRoot,
                                                       std::string_view urlPath);

// <dir of /proc/self/exe>/../share/varo-webapi/web when it exists (installed), else the source
// tree's web/ recorded at build time.
[[nodiscard]] std::string DefaultWebRoot();

}  // namespace varo::host
