#include "library/HostRewrite.h"

#include "orbeline/ffi.h"

namespace ob::HostRewrite {

namespace {
std::string hostOf(const std::string& address) {
    const auto scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = address.find_first_of("/?#", start);
    return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

std::string apply(const std::string& address, Trail& trail) {
    std::string result = address;
    if (char* rewritten = ffi_rewrite_url(address.c_str())) {
        result = rewritten;
        ffi_free_string(rewritten);
    }
    for (const Hop& hop : trail.hops) {
        if (hop.to == result) {
            std::string path;
            for (const Hop& seen : trail.hops) path += seen.from + " → " + seen.to + "\n";
            path += address + " → " + result;
            throw Loop("跳转出现循环：" + path + "\n请检查自定义跳转");
        }
    }
    trail.hops.push_back(Hop{address, result});
    if (result != address) {
        trail.hit = true;
        if (trail.onHit) trail.onHit(hostOf(address) + " → " + hostOf(result));
    }
    return result;
}

std::string follow(const std::string& target, Trail& trail) { return apply(target, trail); }

}  // namespace ob::HostRewrite
