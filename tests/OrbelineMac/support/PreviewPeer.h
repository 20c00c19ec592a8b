// The preview, logo and latency tests' HTTP peer (previews/preview_peer.py), started once per test program, and
// channels made by the ffmpeg program once per build tree.
#pragma once

#include <filesystem>
#include <string>

#include "ScriptHttpPeer.h"

namespace ob::test {

class PreviewPeer : public ScriptHttpPeer {
public:
    static PreviewPeer& shared() {
        static PreviewPeer peer;
        return peer;
    }

    // Links (or copies) a file into the served folder under a name.
    std::string serve(const std::filesystem::path& file, const std::string& name) const {
        std::error_code error;
        std::filesystem::remove(www() / name, error);
        std::filesystem::create_hard_link(file, www() / name, error);
        if (error) std::filesystem::copy_file(file, www() / name, std::filesystem::copy_options::overwrite_existing);
        return url("/files/" + name);
    }

private:
    PreviewPeer()
        : ScriptHttpPeer(std::string(ORBELINE_SOURCE_DIR) + "/tests/OrbelineMac/previews/preview_peer.py",
                         "preview_peer") {}
};

}  // namespace ob::test
