// Replaces a file so that a reader sees the old bytes or the new ones, never a mix: the new
// bytes go to a temporary file in the destination's folder, which is synced, renamed over the
// destination, and the folder synced. A crash at any point leaves the old file in place.
#pragma once

#include "platform/base/Result.h"
#include "platform/base/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ob::plat {

class AtomicFile {
public:
    static Result<AtomicFile> begin(const std::filesystem::path& destination);

    AtomicFile(AtomicFile&&) noexcept = default;
    AtomicFile& operator=(AtomicFile&&) noexcept = delete;
    ~AtomicFile();  // without commit, the temporary file is removed

    Status write(std::span<const uint8_t> bytes);
    Status write(std::string_view text);
    Status commit();
    int fd() const { return file_.get(); }

private:
    AtomicFile(UniqueFd dir, UniqueFd file, std::string tempName, std::string finalName)
        : dir_(std::move(dir)), file_(std::move(file)), tempName_(std::move(tempName)),
          finalName_(std::move(finalName)) {}

    UniqueFd dir_;
    UniqueFd file_;
    std::string tempName_;
    std::string finalName_;
    bool done_ = false;
};

Status writeFileAtomically(const std::filesystem::path& destination, std::span<const uint8_t> bytes);

// Moves a finished file into place; across file systems it copies through an AtomicFile.
Status moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ob::plat
