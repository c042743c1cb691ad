#pragma once

// Requests that change single nodes: create, update and restore versions of files, create
// directories, rename, move, trash, delete for good, restore from the trash, list the trash,
// lock and unlock. New names are encrypted with the key of the directory that will hold
// them. Ids and versions are raw bytes (16 and 32); signing is the client's.

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"

// The requests are members of Client (client.hpp), defined with this header's code.
