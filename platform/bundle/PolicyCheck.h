// The execution assessment of an unpacked bundle: what it may not contain whatever its manifest
// says. setuid, setgid and sticky bits; devices, FIFOs and sockets; group- or world-writable
// entries; executable bits the manifest does not grant; more than the total size cap.
#pragma once

#include "platform/base/Result.h"
#include "platform/bundle/BundleManifest.h"

#include <cstdint>

namespace ob::plat {

enum class PolicyProblem { unreadable, specialBits, specialFile, writableByOthers, ungrantedExecute, tooLarge };

BasicStatus<PolicyProblem> policyCheck(int bundleDirFd, const BundleManifest& manifest,
                                       int64_t maxTotalBytes = int64_t(1) << 30);

}  // namespace ob::plat
