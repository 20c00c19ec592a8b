// One POST that blocks its thread until the answer's status is known: the diagnostics uploads
// run one after another on their own queue and wait for each. No redirects are followed (a 3xx
// is just a status), the scheme rules of the request's origin hold, TLS is always verified.
#pragma once

#include "platform/base/Result.h"
#include "platform/net/HttpTypes.h"
#include "platform/net/NetError.h"

#include <atomic>
#include <span>

namespace ob::plat {

// The HTTP status, or why there was none. The request's connectTimeout bounds the connection and
// totalTimeout (when above 0) the whole exchange; the answer's body is read and dropped. When
// abandon turns true the exchange ends soon after with a cancelled error (a program that quits
// does not wait out an upload).
Result<int, NetError> blockingPost(const HttpRequest& request, std::span<const uint8_t> body,
                                   const std::atomic<bool>* abandon = nullptr);

}  // namespace ob::plat
