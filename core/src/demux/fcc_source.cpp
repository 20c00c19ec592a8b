// The multicast source text: "udp://[source@]group[:port][/path][?fcc=ip:port&fcc-type=...]".
#include <string>

#include "base/textutil.h"
#include "demux/fcc.h"

namespace fcc {
namespace {

// Port used when the text gives none: 1234 for udp and 5004 for rtp.
constexpr uint16_t kUdpDefaultPort = 1234;
constexpr uint16_t kRtpDefaultPort = 5004;

// Every message passed in is a string literal, so the view in error stays valid after return.
ParsedSource failed(std::string_view message) {
    ParsedSource parsed;
    parsed.error = message;
    return parsed;
}

// Reads the query items; answers the first message or an empty view.
std::string_view read_query(std::string_view query, MulticastSource& source) {
    size_t start = 0;
    // The loop runs through start == size, so the last item is read even after a trailing '&'; an
    // empty item is skipped.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        start = end + 1;
        const size_t equals = item.find('=');
        // Items with no '=' or an empty value are ignored, and so are unknown keys.
        if (equals == std::string_view::npos || equals + 1 == item.size()) continue;
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        if (key == "fcc") {
            // The server is split at the last ':'. A missing colon, a bad address or a port over
            // 65535 give the same message, and port 0 has its own. A later fcc item overwrites an
            // earlier one.
            const size_t colon = value.rfind(':');
            const auto address = colon == std::string_view::npos ? std::nullopt : textutil::parse_ipv4(value.substr(0, colon));
            const auto port = address ? textutil::parse_unsigned(value.substr(colon + 1), 65535) : std::nullopt;
            if (!port) return "FCC 服务器须为 IP:端口，如 10.0.0.1:8027";
            if (*port == 0) return "FCC 服务器端口无效";
            source.server = Endpoint{*address, static_cast<uint16_t>(*port)};
        } else if (key == "fcc-type") {
            // The type is case-insensitive; zte and fiberhome are read as the telecom dialect.
            const std::string kind = textutil::lower(value);
            if (kind == "huawei") {
                source.huawei = true;
            } else if (kind == "telecom" || kind == "zte" || kind == "fiberhome") {
                source.huawei = false;
            } else {
                return "fcc-type 须为 telecom 或 huawei";
            }
        }
    }
    return {};
}

}  // namespace

// Multicast is any address whose top four bits are 1110.
bool is_multicast(uint32_t address) { return (address >> 28) == 0xE; }

// Prints the top byte first, as host order keeps it.
std::string dotted(uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

ParsedSource parse_multicast_source(std::string_view text) {
    // The scheme is case-insensitive. The query is cut off before the path, and the host is
    // whatever precedes the first '/'.
    text = textutil::trim(text);
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return failed("地址无效");
    const std::string scheme = textutil::lower(text.substr(0, schemeEnd));
    if (scheme != "udp" && scheme != "rtp") return failed("地址无效");

    std::string_view rest = text.substr(schemeEnd + 3);
    std::string_view query;
    if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string_view host = rest.substr(0, rest.find('/'));
    std::string_view sourceText;
    // The source is what comes before the last '@'; the port is what follows the last ':' of the
    // rest.
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
        sourceText = host.substr(0, at);
        host = host.substr(at + 1);
    }
    // Bracketed hosts are refused outright, before the ':' split could misread them.
    if (host.starts_with('[')) return failed("暂不支持 IPv6 组播");

    ParsedSource parsed;
    MulticastSource& source = parsed.source;
    source.groupPort = scheme == "udp" ? kUdpDefaultPort : kRtpDefaultPort;
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        const auto port = textutil::parse_unsigned(host.substr(colon + 1), 65535);
        if (!port || *port == 0) return failed("端口无效");
        source.groupPort = static_cast<uint16_t>(*port);
        host = host.substr(0, colon);
    }
    // An empty host, as in a text with only a port, leaves the group at 0.
    if (!host.empty()) {
        const auto group = textutil::parse_ipv4(host);
        if (!group) return failed("组播地址须为 IP，如 239.1.1.1");
        source.group = *group;
    }
    if (!sourceText.empty()) {
        const auto sourceAddress = textutil::parse_ipv4(sourceText);
        if (!sourceAddress) return failed("源地址须为 IP");
        // A source is accepted only for a multicast group; so is a server, which is checked after
        // the query is read.
        if (!is_multicast(source.group)) return failed("指定源地址时须为组播地址");
        source.source = *sourceAddress;
    }
    if (const std::string_view message = read_query(query, source); !message.empty()) return failed(message);
    if (source.server && !is_multicast(source.group)) return failed("FCC 仅用于组播地址");
    return parsed;
}

std::string profile_json(const MulticastSource& source) {
    // An absent source or server is written as an empty string; no field needs escaping.
    std::string out = "{\"host\":\"" + dotted(source.group) + "\",\"port\":" + std::to_string(source.groupPort) +
                      ",\"source\":\"" + (source.source ? dotted(*source.source) : std::string()) +
                      "\",\"multicast\":" + (is_multicast(source.group) ? "true" : "false") + ",\"fcc\":\"";
    if (source.server) out += dotted(source.server->address) + ':' + std::to_string(source.server->port);
    out += "\",\"huawei\":";
    out += source.huawei ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace fcc
