// The requests of a fetch list answer, as the scripted engines of the session fuzz targets read
// them: the id, whether the body is a text for the step entry, and the address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

struct Outstanding {
    uint32_t id;
    bool playlist;
    std::string url;
};

inline std::vector<Outstanding> parse_requests(const std::string& answer) {
    std::vector<Outstanding> out;
    for (size_t at = answer.find("{\"id\":"); at != std::string::npos; at = answer.find("{\"id\":", at + 1)) {
        Outstanding o;
        o.id = uint32_t(std::stoul(answer.substr(at + 6)));
        o.playlist = answer.compare(answer.find("\"playlist\":", at) + 11, 4, "true") == 0;
        const size_t url = answer.find("\"url\":\"", at) + 7;
        o.url = answer.substr(url, answer.find('"', url) - url);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace fuzzsupport
