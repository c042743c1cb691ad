#include "shell_extension/command/sub_command_table.hpp"

namespace zx::shell_extension {

using platform::com::GUID;

const std::array<SubCommandRow, 9> kSubCommands{{
    {kFileView, GUID{0xC3EEDAD3, 0x0465, 0x4C97, {0xAA, 0x47, 0xFE, 0x50, 0x40, 0xE0, 0x1B, 0x5E}}, u"View in Browser",
     u"View file in web browser", u"101", false, true},
    {kFileLock, GUID{0x2E14C70E, 0x5CC8, 0x4C55, {0x83, 0x7D, 0x17, 0x26, 0x86, 0x49, 0x00, 0xF8}}, u"Lock",
     u"Lock file to prevent editing", u"105", false, true},
    {kFileUnlock, GUID{0xC3A18475, 0x080E, 0x4857, {0xBA, 0x5F, 0x24, 0x88, 0xF1, 0x8F, 0x61, 0xB9}}, u"Unlock",
     u"Unlock file for editing", u"106", false, true},
    {kFileCopyLink, GUID{0xBB03835B, 0x3443, 0x4CE9, {0xB6, 0x5C, 0x6A, 0x74, 0xEF, 0xAC, 0x28, 0x61}}, u"Copy Link",
     u"Copy link to file", u"102", false, true},
    {kFileHelp, GUID{0x755E49FB, 0x99C9, 0x4328, {0xB9, 0x91, 0x4B, 0xA1, 0x46, 0xE7, 0xAC, 0xC6}}, u"Help",
     u"Get help for file operations", u"103", false, true},
    {kFolderView, GUID{0xBB234387, 0x7036, 0x43AB, {0x9F, 0x91, 0x6F, 0x26, 0xC6, 0xF6, 0xBD, 0x3B}}, u"View in Browser",
     u"View folder in web browser", u"101", true, false},
    {kFolderShare, GUID{0x3A7806F9, 0x3298, 0x45A8, {0x9F, 0x42, 0x52, 0x8D, 0x89, 0xA3, 0x01, 0x5C}}, u"Share",
     u"Share this folder with others", u"104", true, false},
    {kFolderCopyLink, GUID{0xECF7EAEB, 0xF2A2, 0x4EED, {0x9E, 0x0A, 0x87, 0xBE, 0xBF, 0x05, 0xD5, 0x3E}}, u"Copy Link",
     u"Copy link to folder", u"102", true, false},
    {kFolderHelp, GUID{0x29EA14A4, 0x2C47, 0x4280, {0xB3, 0xD8, 0xAF, 0x97, 0x04, 0x03, 0x23, 0xF1}}, u"Help",
     u"Get help for folder operations", u"103", true, false},
}};

std::vector<int> BuildSubCommandList(bool hasFolder, bool shareBlocked, std::size_t pathCount,
                                     const PlaceholderInfo& info) {
  std::vector<int> ids;
  for (const auto& row : kSubCommands) {
    if (hasFolder ? !row.forFolders : !row.forFiles) continue;
    if (row.id == kFileLock && info.IsLocked) continue;
    if (row.id == kFileUnlock && !info.IsLocked) continue;
    if (row.id == kFolderShare && (shareBlocked || pathCount > 1 || info.ShareURL.empty())) continue;
    ids.push_back(row.id);
  }
  return ids;
}

}  // namespace zx::shell_extension
