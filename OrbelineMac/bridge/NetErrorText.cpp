#include "bridge/NetErrorText.h"

namespace ob {

// The connection-level texts are those the stream pulls give for the same socket errors, so a
// channel that fails reads alike whichever input reached it.
std::string netErrorText(const plat::NetError& error) {
    using Kind = plat::NetErrorKind;
    switch (error.kind) {
        case Kind::cancelled: return "已取消";
        case Kind::timedOut: return "连接超时";
        case Kind::dns: return "域名解析失败";
        case Kind::refused: return "服务器拒绝连接";
        case Kind::unreachable: return "网络不通";
        case Kind::connectionLost: return "连接被服务器断开";
        case Kind::tls: return "加密连接失败";
        case Kind::badUrl:
        case Kind::schemeRefused: return "地址无效";
        case Kind::tooManyRedirects: return "重定向次数过多";
        case Kind::tooLarge: return "数据过大";
        case Kind::other: break;
    }
    return "网络错误（" + std::to_string(error.detail) + "）";  // the tables carry "网络错误（{0}）"
}

}  // namespace ob
