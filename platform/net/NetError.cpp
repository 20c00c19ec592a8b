/*
 * Turns each NetErrorKind into a fixed name that spells its enumerator, so a failure can be
 * written out as text without carrying any library message.
 */
#include "platform/net/NetError.h"

namespace ob::plat {

std::string_view netErrorKindName(NetErrorKind kind) {
    switch (kind) {
    case NetErrorKind::cancelled: return "cancelled";
    case NetErrorKind::timedOut: return "timedOut";
    case NetErrorKind::dns: return "dns";
    case NetErrorKind::refused: return "refused";
    case NetErrorKind::unreachable: return "unreachable";
    case NetErrorKind::connectionLost: return "connectionLost";
    case NetErrorKind::tls: return "tls";
    case NetErrorKind::badUrl: return "badUrl";
    case NetErrorKind::schemeRefused: return "schemeRefused";
    case NetErrorKind::tooManyRedirects: return "tooManyRedirects";
    case NetErrorKind::tooLarge: return "tooLarge";
    case NetErrorKind::other: return "other";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer;
    // it gets the same name as other.
    return "other";
}

}  // namespace ob::plat
