#pragma once

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"

namespace zx::csclient {

// The package's named errors; callers test for them with err.is(...).
inline constexpr ErrorKind ErrCollectionInvalidName{"collection has invalid name"};
inline constexpr ErrorKind ErrUnauthorizedCollAccess{"unauthorized access to the coll's root dir"};
inline constexpr ErrorKind ErrFailedToParseCollKey{"failed to parse collection key"};
inline constexpr ErrorKind ErrConnClosed{"using closed connection"};
inline constexpr ErrorKind errRequest{"failed to get a proper response"};
inline constexpr ErrorKind errorRequestType{"request type is not valid"};
inline constexpr ErrorKind ErrNoDirectAccessToBlockUrls{"no direct access to block urls"};
inline constexpr ErrorKind ErrBetweenCollectionsMove{"can't move between different collections or maintainers"};
inline constexpr ErrorKind errRewrapReadKeyNodeMissing{"rewrap read key node missing"};
inline constexpr ErrorKind ErrReaderKeyNil{"readerKey=nil"};
inline constexpr ErrorKind ErrSharerKeyNil{"sharerKey=nil"};
inline constexpr ErrorKind ErrWriterKeyNil{"writerKey=nil"};
inline constexpr ErrorKind ErrOwnerKeyNil{"ownerKey=nil"};
inline constexpr ErrorKind ErrACLViewerKeyNil{"aclViewerKey=nil"};
// The context's own kind, so that err.is(kErrCanceled) also matches what this package gives.
inline constexpr const ErrorKind& ErrCtxCancelled = kErrCanceled;
inline constexpr ErrorKind ErrACLWriterKeyNil{"aclWriterKey=nil"};
inline constexpr ErrorKind ErrAccessKeyNil{"accessKey=nil"};
inline constexpr ErrorKind ErrLogViewerKeyNil{"logViewerKey=nil"};
inline constexpr ErrorKind ErrTimedout{"write timeout"};
inline constexpr ErrorKind ErrStopped{"csclient was stopped"};
inline constexpr ErrorKind errReconnectSleepInterrupted{"reconnect sleep interrupted"};
inline constexpr ErrorKind errBlockHashMismatch{"block hash mismatch"};
inline constexpr ErrorKind ErrTimeStampMismatch{"ErrTimeMismatch"};
// One kind for the whole client, so that err.is() matches it whichever package failed.
using collection::ErrInvalidProtocolVersion;

// The failure that the read loop hands to every waiting request when its connection is lost.
inline constexpr ErrorKind errConnectionFailed{"connection failed"};
// The read loop's end when the notification channel is full.
inline constexpr ErrorKind errOutOfSpace{"receive: ran out of space"};

}  // namespace zx::csclient
