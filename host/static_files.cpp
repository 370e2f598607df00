// Static files of the administration page (see static_files.h). A URL path is refused before
// it touches the file system when it could name something outside the folder, and the file
// found is checked once more after symlinks are resolved.
#include "static_files.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef VARO_WEB_SOURCE_DIR
#define VARO_WEB_SOURCE_DIR ""
#endif

namespace varo::host {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ContentTypeFor(const fs::path& file) {
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".ico") return "image/x-icon";
    return std::nullopt;
}

// A path that is plainly a file name below the root: absolute, no parent steps, no bytes
// that a later decoding or another platform's rules could turn into a separator or a dot.
bool IsPlainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find("..") != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
        if (i + 2 >= path.size()) break;
        const char hi = path[i + 1];
        const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i + 2])));
        if (hi == '2' && (lo == 'e' || lo == 'f')) return false;
        if (hi == '5' && lo == 'c') return false;
        if (hi == '0' && lo == '0') return false;
    }
    return true;
}

// True when `inner` is `outer` or lies below it; both are canonical.
bool IsInside(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

std::optional<StaticFile> FindStaticFile(const std::string& webRoot, std::string_view urlPath) {
    if (webRoot.empty() || !IsPlainPath(urlPath)) return std::nullopt;
    std::string relative(urlPath.substr(1));
    if (relative.empty()) relative = "index.html";
    // A trailing slash names a folder; folders are never listed.
    if (relative.back() == '/') return std::nullopt;

    std::error_code ec;
    const fs::path root = fs::canonical(webRoot, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(root / relative, ec);
    if (ec || !IsInside(root, file) || file == root) return std::nullopt;
    if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
    auto type = ContentTypeFor(file);
    if (!type) return std::nullopt;

    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    StaticFile found;
    found.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    found.contentType = std::move(*type);
    return found;
}

std::string DefaultWebRoot() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path() / ".." / "share" / "varo-webapi" / "web";
        if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec).string();
    }
    return VARO_WEB_SOURCE_DIR;
}

}  // namespace varo::host
