#include "network/UdpAddress.h"

#include <orbeline/ffi.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace ob {

namespace {

struct CoreText {
    void operator()(char* text) const { ffi_free_string(text); }
};

std::string stringMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool boolMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

uint16_t portMember(const nlohmann::json& object) {
    const auto found = object.find("port");
    if (found == object.end() || !found->is_number_integer()) return 0;
    const int64_t port = found->get<int64_t>();
    return port >= 0 && port <= 65535 ? uint16_t(port) : 0;
}

}  // namespace

std::variant<UdpSource, std::string> UdpSource::parse(std::string_view address) {
    static const std::string kInvalid = "地址无效";
    const std::string text(address);
    // The answer is copied and released at once, whatever it holds.
    const std::unique_ptr<char, CoreText> answer(ffi_mcast_profile_json(text.c_str()));
    if (!answer) return kInvalid;
    const nlohmann::json object = nlohmann::json::parse(answer.get(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return kInvalid;
    if (const auto error = object.find("error"); error != object.end() && error->is_string())
        return error->get<std::string>();
    UdpSource source;
    source.host = stringMember(object, "host");
    source.port = portMember(object);
    source.source = stringMember(object, "source");
    source.multicast = boolMember(object, "multicast");
    source.fcc = stringMember(object, "fcc");
    source.huawei = boolMember(object, "huawei");
    source.url = text;
    return source;
}

}  // namespace ob
