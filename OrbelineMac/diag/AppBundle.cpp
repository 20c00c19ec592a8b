#include "diag/AppBundle.h"

#include "diag/AppVersion.h"
#include "platform/bundle/BundleInfo.h"

#include <limits.h>
#include <stdlib.h>

namespace ob {

const std::filesystem::path& bundleFolder() {
    static const std::filesystem::path folder = [] {
        char resolved[PATH_MAX];
        if (!realpath("/proc/self/exe", resolved)) return std::filesystem::path();
        const std::filesystem::path program(resolved);
        const auto bin = program.parent_path();
        const auto contents = bin.parent_path();
        if (bin.filename() != "bin" || contents.filename() != "Contents" || contents.parent_path().extension() != ".app")
            return std::filesystem::path();
        return contents.parent_path();
    }();
    return folder;
}

int64_t appVersionCode() {
    static const int64_t code = plat::parseVersionCode(bundleVersion()).value_or(0);
    return code;
}

}  // namespace ob
