// The hostile member's modes, and what they share: the pages, rounds and floods
// they send. Each mode sends one class of hostile messages to every victim until
// its context ends (hostile_modes.cpp: messages that are not what they say;
// hostile_entries.cpp: index entries; hostile_floods.cpp: pieces, floods and
// folder offers). Paths of the member's own files start with "hostile/"; the
// victims' own paths are only ever claimed, never edited.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "hostile_member.h"
#include "index/entry.h"

namespace veltrane::hostile {

using Msgs = std::vector<std::string>;

// An entry as the sync protocol writes it.
std::string EntryText(const index::Entry& e);
// The folders the victims offered (each once).
std::vector<std::string> Folders(const Hostile& h);
// The victims' files: folder-less, each path once.
std::map<std::string, index::Entry> HonestFiles(const Hostile& h);
// Runs round every pause until ctx ends (at least once).
void Rounds(const base::Ctx& ctx, std::chrono::milliseconds pause,
            const std::function<void()>& round);
// Calls send(i) rate times a second until ctx ends, in bursts of a millisecond's worth.
void Flood(const base::Ctx& ctx, int rate, const std::function<void(uint64_t)>& send);
// Pages of one entry each and one page of all, for every folder.
void SendEntries(Hostile& h, const Msgs& entries, Tally& t);
// An entry of this member at path with f's content, or a deletion at path.
index::Entry Entry(const Hostile& h, const std::string& path, const File& f, uint64_t counter = 1);
index::Entry Tombstone(const Hostile& h, const std::string& path, uint64_t counter);

void MalformedControl(Hostile& h, const base::Ctx& ctx, Tally& t);
void OversizedControl(Hostile& h, const base::Ctx& ctx, Tally& t);
void PathTraversal(Hostile& h, const base::Ctx& ctx, Tally& t);
void NameCollisions(Hostile& h, const base::Ctx& ctx, Tally& t);
void DirFileConfusion(Hostile& h, const base::Ctx& ctx, Tally& t);
void LinkEscape(Hostile& h, const base::Ctx& ctx, Tally& t);
void HugeNumbers(Hostile& h, const base::Ctx& ctx, Tally& t);
void BadPieces(Hostile& h, const base::Ctx& ctx, Tally& t);
void StolenRoots(Hostile& h, const base::Ctx& ctx, Tally& t);
void UnaskedPieces(Hostile& h, const base::Ctx& ctx, Tally& t);
void RequestFlood(Hostile& h, const base::Ctx& ctx, Tally& t);
void ControlFlood(Hostile& h, const base::Ctx& ctx, Tally& t);
void FolderOffers(Hostile& h, const base::Ctx& ctx, Tally& t);

}  // namespace veltrane::hostile
