#pragma once

// Where Windows itself acts on the files of a sync root: Explorer and applications reading,
// listing, opening, deleting, moving, pinning and writing files. Each action raises the
// callbacks that Windows raises for it to the provider connected in this program, and waits for
// the answers it needs; without a connection it raises none, and data that is not on disk
// cannot be read. Paths are Windows paths (or Linux paths, used as they stand).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/hub.hpp"

namespace zx::platform::cfapi::driver {

using Process = hub::Process;

// How long an action waits for the provider's answer (60 s unless set).
void SetTimeout(std::chrono::milliseconds timeout);

// Reads the whole file, having it hydrated first.
HRESULT Read(const std::string& path, std::string* data, const Process& process = {});
// Has the whole file's data on disk, as a read of it does, and returns once it is there; the
// bytes are then the reader's to read from the file itself, whose Linux path it gives when asked
// (before the data comes). `arrived` hears how many bytes from the file's start are on disk each
// time that grows, so that a reader reads along as an application does.
HRESULT Hydrate(const std::string& path, std::string* native = nullptr, const Process& process = {},
                const std::function<void(std::int64_t onDisk)>& arrived = {});
// Asks for one range of the file, as a reader of that range has Windows do, and waits until the
// range is on disk or the provider refused it. The range is the caller's, unchecked: for trying
// a provider with requests that no application of ours would make.
HRESULT Fetch(const std::string& path, std::int64_t offset, std::int64_t length, const Process& process = {});
// Cancels the fetches of the file that readers wait for.
HRESULT Cancel(const std::string& path, const Process& process = {});
// Has a folder that fetches its contents on demand populated by its provider (a plain find of
// the folder does this too); nothing for any other folder.
HRESULT Populate(const std::string& folder, const Process& process = {});
// The names in a folder, having it populated first.
HRESULT List(const std::string& folder, std::vector<std::string>* names, const Process& process = {});

// Opens and closes a file as an application does; the id names the open file.
HRESULT Open(const std::string& path, DWORD access, DWORD share, int* id, const Process& process = {});
HRESULT Close(int id);

HRESULT Remove(const std::string& path, const Process& process = {});
// Refused when the target exists; with `replace`, as MoveFileEx with MOVEFILE_REPLACE_EXISTING,
// the item at the target goes with no callback of its own.
HRESULT Move(const std::string& from, const std::string& to, const Process& process = {}, bool replace = false);
// A move into the volume's recycle bin; the path it went to, when asked for.
HRESULT Recycle(const std::string& path, std::string* recycled = nullptr, const Process& process = {});

// As the user in Explorer: "Always keep on this device" and "Free up space" (recursive on a
// folder).
HRESULT Pin(const std::string& path);
HRESULT Unpin(const std::string& path);

// As an application: replaces the content in place, appends to it, or saves through a
// temporary file. Data not on disk is hydrated first. Save renames the temporary file over the
// file, as ReplaceFile or MoveFileEx with MOVEFILE_REPLACE_EXISTING do: the placeholder is
// replaced by a plain file and no callback is raised. SaveBySwap renames the file aside to a
// temporary name (a rename of the placeholder, raised as one), renames the temporary file in
// and deletes the old one (a delete of the placeholder under its temporary name). A write given
// `keptTime` (nanoseconds since the epoch) is a program that keeps the file's time: it sets the
// last-write time on its handle before it closes the file, as SetFileTime does, so the file is
// out of sync only with that time.
HRESULT Write(const std::string& path, const std::string& data, const Process& process = {},
              std::optional<std::int64_t> keptTime = std::nullopt);
HRESULT Append(const std::string& path, const std::string& data, const Process& process = {});
HRESULT Save(const std::string& path, const std::string& data, const Process& process = {});
HRESULT SaveBySwap(const std::string& path, const std::string& data, const Process& process = {});

// Whether this program's own deletes and renames through platform/fs also raise NOTIFY_DELETE
// and NOTIFY_RENAME to its own connection and wait for the acknowledgement. Windows may or may
// not raise them for a sync provider's own changes, so it is a switch, off unless set here or by
// ZX_CFAPI_NOTIFY_OWN_CHANGES=1 when the program connects a root.
void NotifyOwnChanges(bool on);

}  // namespace zx::platform::cfapi::driver
