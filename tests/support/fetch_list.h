// Reading the fetch list answers of the adaptive sessions in the tests that play streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct FetchRequest {
    uint32_t id = 0;
    bool playlist = false;
    std::string url;
    uint64_t offset = 0, length = 0;
    bool discontinuity = false;
};

// The decimal number after the first `key` at or after `from`.
uint64_t number_after(const std::string& text, size_t from, const std::string& key);
std::vector<FetchRequest> parse_requests(const std::string& answer);
// The body a file server would answer: the file under root named by the address after host,
// or the requested byte range of it; none when the file is missing.
std::optional<std::string> file_body(const std::filesystem::path& root, const std::string& host, const FetchRequest& r);
// Copies an answer of the core and releases it.
std::string take(char* text);

}  // namespace testsupport
