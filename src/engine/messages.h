// The sync protocol's control messages: encoding, and decoding with the limits a
// receiver enforces. A message that fails to decode or breaks a limit yields an
// error and is ignored as a whole by the caller. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "index/entry.h"

namespace veltrane::engine {

inline constexpr size_t kMaxDeviceID = 64;
inline constexpr size_t kMaxFolders = 64;
inline constexpr size_t kMaxFolderID = 64;
inline constexpr size_t kMaxIncoming = 1000;
inline constexpr size_t kPageBudget = 184320;
inline constexpr size_t kMaxCloudConfig = 8192;

struct FolderOffer {
  std::string ID;
  std::string Name;
  std::string Access;
};

struct FoldersMsg {
  std::string Device;
  std::string DeviceName;
  std::vector<FolderOffer> Folders;  // only those with an id of 1 to 64 bytes
  bool Web = false;
};

struct IndexRequestMsg {
  std::string FolderID;
  uint64_t Since = 0;
};

struct IndexMsg {
  std::string FolderID;
  std::vector<index::Entry> Entries;  // as sent; the receiver checks each with Valid
  uint64_t Seq = 0;
  bool More = false;
  // The "since" of the request answered; older senders leave it out.
  std::optional<uint64_t> Since;
};

struct ChangedMsg {
  std::string FolderID;
  uint64_t Seq = 0;
};

struct IncomingMsg {
  std::string FolderID;
  std::vector<index::Incoming> Files;
};

std::string EncodeFolders(std::string_view device, std::string_view deviceName,
                          const std::vector<FolderConfig>& folders);
std::string EncodeIndexRequest(std::string_view folderID, uint64_t since);
// The answer to an index request from since: pages whose entries stay within the
// page budget (a single larger entry travels alone), all with seq and since, only
// the last with more false (unless last is false: the answer goes on with another
// call).
std::vector<std::string> EncodeIndexPages(std::string_view folderID,
                                          const std::vector<index::Entry>& entries, uint64_t seq,
                                          uint64_t since, bool last = true);
std::string EncodeChanged(std::string_view folderID, uint64_t seq);
std::string EncodeIncoming(std::string_view folderID, const std::vector<index::Incoming>& files);
// Tells the member that offered a version of path (content root) that it was not
// taken: reason "conflict_today" (the path had its conflict copy today; offer a
// version of the current one) or "upload_limit" (the link's uploads for today are
// used up).
std::string EncodeRefused(std::string_view folderID, std::string_view path, std::string_view root,
                          std::string_view reason);

base::Result<FoldersMsg> DecodeFolders(std::string_view text);
base::Result<IndexRequestMsg> DecodeIndexRequest(std::string_view text);
base::Result<IndexMsg> DecodeIndex(std::string_view text);
base::Result<ChangedMsg> DecodeChanged(std::string_view text);
base::Result<IncomingMsg> DecodeIncoming(std::string_view text);

}  // namespace veltrane::engine
