// The atomic exchange of two folders and the removal of a tree that never follows a link.
#pragma once

namespace ob::plat {

// Exchanges dirA/a and dirB/b in one step (renameat2 RENAME_EXCHANGE); 0 or the errno.
int swapDirs(int dirA, const char* a, int dirB, const char* b);

// Removes name below dirFd with everything under it. Links are removed, never followed; the
// walk stays on dirFd's side of every mount. Errors are the caller's to ignore; 0 or an errno.
int removeTreeAt(int dirFd, const char* name);

// Removes everything below the open folder dirFd by the same rules, leaving the folder itself.
int emptyFolder(int dirFd);

}  // namespace ob::plat
