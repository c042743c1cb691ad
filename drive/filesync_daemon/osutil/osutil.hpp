#pragma once

// The drive client's thin layer over file operations: existence and removal that take "not
// found" as success, the recycle bin, recognisers of the system errors the file code reacts
// to, content hashes, file identities, the hidden attribute, opening in the user's
// applications and the check of the outside handle-listing tool.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::osutil {

// The entry kinds of the collection model: FILE 0, DIR 1, LINK 2.
enum class FSType : int { FILE = 0, DIR = 1, LINK = 2 };

// Existence and removal.
Result<bool> Exists(std::string_view path);
Status RemoveIfExist(std::string_view path);
Status RemoveAllIfExist(std::string_view path);
Status RemoveAll(std::string_view path);
Status TrashAllIfExist(std::string_view path, std::string_view trace, std::string_view userID);

// Error recognisers.
bool FileExists(const Error& err);
bool StatErrNotFound(const Error& err);
bool OpenFileNotFound(const Error& err);
bool DirNotEmpty(const Error& err);
bool PathErrorENOENT(const Error& err);
bool PathErrorENOTDIR(const Error& err);
bool PathErrorInvalidHandle(const Error& err);
bool PathErrorEISDIR(const Error& err);
bool LinkErrorNOTSAMEDRIVE(const Error& err, std::string_view userID);
bool LinkErrorINCORRECTPARAMETER(const Error& err);
bool LinkErrorINVALIDNAME(const Error& err);
bool LinkErrorEACCESS(const Error& err);
bool LinkErrorInvalidDirName(const Error& err);
bool LinkErrorEACCESSBUSY(const Error& err);
// The conditions as the Windows runtime tells them: not found (codes 2, 3, 53), already
// exists (80, 183, 145) and permission denied (5), each also from its portable condition.
bool IsAbsent(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsAccessDenied(const Error& err);

// Content hashes: lower-case hex SHA-256.
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
Result<std::string> FileHash(std::string_view path);
Result<std::string> OSFileHash(const ReadFn& reader);
Result<std::string> OSFileHash(platform::fs::File& file);
// SHA-256 of bytes in lower-case hex.
std::string HashBytes(std::string_view data);
// The hash of no bytes.
inline constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Identities.
Result<std::string> GetFSNodeIdentifier(const platform::fs::File* file);
Result<std::string> GetFSNodeIdentifierForPath(std::string_view path, FSType kind);

// Attributes and applications.
void HideFile(std::string_view path, std::string_view userID);
Result<bool> IsHidden(std::string_view path);
Status MakeDirectoryHidden(std::string_view path);
Status MakeDirectoryUnhidden(std::string_view path);
Status OpenDriveDirInFS(std::string_view path);
Status OpenFileWithDefaultApp(std::string_view path);
// The program that opens folders and files in the user's applications ("xdg-open" unless set).
void SetOpenerProgram(std::string program);

// The handle-listing tool.
Result<bool> IsEulaAcceptedForHandleExe();
Result<std::string> GetHandleExePathAndVerifyHash();
// Where the tool is looked for: a full path, or "" to search PATH for "handle.exe".
void SetHandleExePath(std::string path);
// The SHA-256 (64 hex digits) of the approved release of the tool.
void SetHandleExeDigest(std::string digest);
// Where the current user's registry value "Software\sysinternals\Handle" "EulaAccepted" is
// kept here: a file holding the decimal value (absent when the key is missing).
void SetHandleEulaValueFile(std::string path);

}  // namespace zx::osutil
