// One request of the pairing server per input, through a socket pair: head, form and body reading,
// uploads and every route. The server is closing, so events answer at once without a front end.
// Wrong keys are forgotten before each input: the lockout after ten would otherwise shut every
// key-protected route out of the rest of the run.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "pairing/web.h"

namespace {

std::shared_ptr<web::PairingServer> make_server() {
    web::Timing timing;
    timing.idleMs = 200;
    timing.keyDelayUnitMs = 0;
    auto server = std::make_shared<web::PairingServer>(timing);
    const auto folder = std::filesystem::temp_directory_path() / ("web-fuzz-" + std::to_string(::getpid()));
    server->uploadFolder = web::prepare_upload_folder(folder).value_or(folder);
    server->key = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA";
    server->closing = true;
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto server = make_server();
    {
        std::lock_guard guard(server->lock);
        server->failedKeyChecks = 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The pure readers on their own.
    const web::RequestHead head = web::parse_head(bytes);
    (void)web::parse_form(head.query);
    (void)web::safe_filename(bytes);
    (void)web::is_http_address(bytes);
    (void)web::find_head_end(bytes, size / 2);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    if (size > 0 && ::send(pair[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(pair[0], SHUT_WR);
    web::handle_connection(pair[1], server);
    ::close(pair[1]);
    char sink[65536];
    while (::recv(pair[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(pair[0]);
    return 0;
}
