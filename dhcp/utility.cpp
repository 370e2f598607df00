// utility: the static-host file manager. Owns the reservation record, the whole-file load
// and save of "/etc/dhcpd/dhcpdStatic.ori" and the hook for reservations that the system
// itself owns. Lines are parsed by readStaticConf and formatted by static_hosts; every save
// ends by rebuilding the static placeholder that dnsmasq reads, and fails (the old file put
// back through the core library's backup by link) when that rebuild fails. The
// reservation API's save also restarts the service and puts every file back when that
// fails.
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <varo/core.h>

#include <string>
#include <utility>
#include <vector>

#include "dhcp_log.h"
#include "dnsmasq_lines.h"
#include "paths.h"
#include "static_hosts.h"
#include "varodhcp.h"

namespace {
constexpr char kLogUnit[] = "utility";

// Buffer sizes of the readStaticConf interface.
constexpr size_t kIdentifierMax = 1024;
constexpr size_t kAddressMax = 46;
constexpr size_t kHostnameMax = 1024;
}  // namespace

namespace varo::dhcp {

StaticFileRecord::StaticFileRecord(std::string identifier, std::string ip, std::string hostname)
    : identifier(std::move(identifier)), ip(std::move(ip)), hostname(std::move(hostname)) {}

bool StaticFileRecord::isIpV4() const { return BlVLIBIsIpAddr(ip.c_str()) == 1; }

bool StaticFileManager::Exist() {
    return ::access(core::SysPath(paths::kStaticFile).c_str(), R_OK) == 0;
}

bool StaticFileManager::Load(std::vector<StaticFileRecord>& records) {
    if (!Exist()) return true;
    core::FilePtr file(VLIBCSysFopen(paths::kStaticFile, "r"));
    if (!file) return true;
    std::string line;
    while (core::ReadLine(file.get(), line)) {
        // A blank line (a hand edit, a trailing line feed) is no reservation.
        if (line.empty()) continue;
        char identifier[kIdentifierMax] = {};
        char ip[kAddressMax] = {};
        char hostname[kHostnameMax] = {};
        if (readStaticConf(identifier, ip, hostname, line.c_str()) != 0) {
            VARO_LOG_ERR("cannot read from static conf: %s", line.c_str());
            return false;
        }
        records.emplace_back(identifier, ip, hostname);
    }
    return true;
}

namespace {

// The file's new content built whole in memory and renamed over the old file (or the file
// removed, for no records), so a failure or a crash leaves either the old reservations or
// the new ones, never a part. False, logged, with the file as it was.
bool WriteStaticFile(const std::vector<StaticFileRecord>& records) {
    std::string content;
    content.reserve(records.size() * 64);
    std::string line;
    for (const StaticFileRecord& record : records) {
        if (!StaticRecordLine(record, line)) {
            VARO_LOG_ERR("cannot write static conf: /etc/dhcpd/dhcpdStatic.ori");
            return false;
        }
        content += line;
        content += '\n';
    }
    // The directory is made as the fragment writers make it; failing to make it shows as
    // the failed write below.
    if (VLIBCFileExist(paths::kDhcpdDir) != 1) static_cast<void>(MakeDhcpdDir());
    if (records.empty()) {
        if (VLIBCFileExist(paths::kStaticFile) == 1 && VLIBCSysRemove(paths::kStaticFile) != 0) {
            VARO_LOG_ERR("cannot remove static conf: /etc/dhcpd/dhcpdStatic.ori");
            return false;
        }
    } else if (!core::ReplaceFile(paths::kStaticFile, content)) {
        VARO_LOG_ERR("cannot write static conf: /etc/dhcpd/dhcpdStatic.ori");
        return false;
    }
    return true;
}

}  // namespace

// The old file is kept under a second name until the placeholder is rebuilt: when that
// fails, dnsmasq would go on serving the old list, so the old file is put back (a rename,
// which a full disk does not stop) and the save fails; the placeholder keeps its previous
// copy.
bool StaticFileManager::Save(const std::vector<StaticFileRecord>& records) {
    // Without a backup (no hard link possible here) a failed rebuild still fails the save;
    // the write below then says what is wrong with the file.
    core::FileBackup before;
    static_cast<void>(before.Take(paths::kStaticFile));
    if (!WriteStaticFile(records)) return false;
    if (VARODHCPGenFakeStaticFile() != 1) {
        static_cast<void>(before.Restore());  // the placeholder's failure is the one logged
        return false;
    }
    return true;
}

// Every file the save changes is kept until the restart has put the change in force: the
// static-host file, and the placeholder's fragment and flag file, which the rebuild may
// create.
ReservationsSave SaveReservationsInForce(const std::vector<StaticFileRecord>& records,
                                         int& restartStatus) {
    restartStatus = 0;
    core::FileBackup file;
    core::FileBackup fragment;
    core::FileBackup flag;
    // A change that could not be put back is not begun.
    for (const auto& [backup, path] :
         {std::pair{&file, paths::kStaticFile}, std::pair{&fragment, paths::kStaticFragment},
          std::pair{&flag, paths::kStaticFlag}}) {
        if (!backup->Take(path)) {
            VARO_LOG_ERR("cannot keep %s for a put-back: %s", path, strerror(errno));
            return ReservationsSave::kSaveFailed;
        }
    }
    if (!WriteStaticFile(records)) return ReservationsSave::kSaveFailed;
    if (VARODHCPGenFakeStaticFile() != 1) {
        // The placeholder's failure is the one logged.
        for (core::FileBackup* backup : {&file, &fragment, &flag})
            static_cast<void>(backup->Restore());
        return ReservationsSave::kSaveFailed;
    }
    restartStatus =
        core::ApplyOrPutBack([] { return restartDHCPServer(); }, {&file, &fragment, &flag});
    return restartStatus == 0 ? ReservationsSave::kDone : ReservationsSave::kRestartFailed;
}

bool IsSystemReservedMac(const std::string& /*identifier*/) { return false; }

}  // namespace varo::dhcp
