// Share links: the rules that turn a link's record into the folders its engine
// serves, and the checks and messages of the share actions. Pure functions apart
// from the clock; thread-safe. The Runner runs the links (runner_shares.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/error.h"

namespace veltrane::app {

inline constexpr size_t kMaxShares = 50;
inline constexpr size_t kMaxShareFiles = 200;
inline constexpr size_t kMaxShareName = 60;  // characters
inline constexpr int kMaxShareDays = 365;
// Bytes a day that all share links together may move over relayed connections: a
// part of the program's daily relay allowance.
inline constexpr int64_t kShareRelayLimit = int64_t{1} << 30;

inline constexpr std::string_view kShareNotFound = "找不到這個分享連結";

// "sh" and the hex of the first 10 bytes of SHA-256(share id + "/" + folder id):
// the id of a folder as a link's engine serves it.
std::string ShareFolderID(std::string_view shareID, std::string_view folderID);

// The folders a link's engine serves: one per folder that holds files of the link,
// in the order they first appear, each limited to the link's files of it and with
// the link's access; a single folder carries the link's name.
std::vector<FolderConfig> ShareFolders(const std::vector<FolderConfig>& folders, const Share& s);

// The link's room: its id, with the check characters of an older id appended.
std::string ShareRoom(const Share& s);

// The link's address on the origin.
std::string ShareLink(std::string_view origin, const Share& s);

// True when the link has an expiry and now_ms is at or past it.
bool ShareExpired(const Share& s, int64_t nowMs);

// The files of paths that lie in the folders (first folder that takes a path wins),
// and the number of paths no folder takes. A folder refuses a path that is not a
// clean relative index path below it, whose name indexes ignore, or that lies in the
// engine's reserved names. Whether the files exist is not checked.
struct PickedFiles {
  std::vector<ShareFile> Files;
  int Outside = 0;
};
PickedFiles ShareFilesFor(const std::vector<std::string>& paths,
                          const std::vector<FolderConfig>& folders);

// The last element of the first file's path, or "<that> 等 <n> 個檔案" for more
// than one file; at most 60 characters.
std::string ShareName(const std::vector<ShareFile>& files);

// Appends the files the share does not hold yet; more than 200 files in all is an
// error (the caller then saves nothing). A name the link got from its files
// (ShareName) follows them; a name given by the user stays.
base::Status AddShareFiles(Share& s, const std::vector<ShareFile>& files);

// Removes every file of the share with that folder id and path; a name the link got
// from its files follows the files left (none left: it stays).
void RemoveShareFile(Share& s, std::string_view folderID, std::string_view path);

// Applies api/shares/update to s: name (trimmed; empty keeps it), access (empty
// keeps it) and days (0: no expiry; 1 to 365: from now_ms; -1: kept), checked in
// that order.
base::Status UpdateShare(Share& s, std::string_view name, std::string_view access, int days,
                         int64_t nowMs);

}  // namespace veltrane::app
