// Flushing a finished tree's folders to disk, so that what a later rename publishes survives a
// power cut with every name in place.
#pragma once

namespace ob::plat {

// fsyncs every folder below dirFd (never following a link, at most kMaxTreeDepth parts deep),
// children before their parents, then dirFd itself; 0 or the first errno.
int flushFolders(int dirFd);

}  // namespace ob::plat
