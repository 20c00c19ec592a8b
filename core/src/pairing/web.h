// The pairing server: a small HTTP/1.1 server through which a phone on the local network hands
// links, channels, files and backups to the front end. Requests that need the front end become
// JSON events the front end takes and answers; the HTTP request waits for that answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace web {
struct PairingServer;
}

// The handle the flat interface hands out (declared opaque in the public header).
struct WebServerHandle {
    std::shared_ptr<web::PairingServer> server;
    std::mutex acceptLock;
    std::optional<std::thread> acceptThread;  // taken out and joined by the first stop
    uint16_t port = 0;
};

namespace web {

// Times one server works by, given when it starts; the defaults are for use. Atomic so a
// running server's times can be shortened from another thread.
struct Timing {
    Timing() = default;
    Timing(const Timing& other)
        : answerWaitMs(other.answerWaitMs.load()), idleMs(other.idleMs.load()),
          headDeadlineMs(other.headDeadlineMs.load()), bodyDeadlineMs(other.bodyDeadlineMs.load()),
          bodyBytesPerSecond(other.bodyBytesPerSecond.load()), keyDelayUnitMs(other.keyDelayUnitMs.load()) {}
    Timing& operator=(const Timing&) = delete;

    std::atomic<int64_t> answerWaitMs{120'000};     // a request waits this long for the front end
    std::atomic<int64_t> idleMs{20'000};            // longest silence of a peer within a request
    std::atomic<int64_t> headDeadlineMs{15'000};    // the whole head must arrive within this
    std::atomic<int64_t> bodyDeadlineMs{30'000};    // plus one second per bodyBytesPerSecond of body
    std::atomic<int64_t> bodyBytesPerSecond{65'536};
    std::atomic<int64_t> keyDelayUnitMs{1'000};     // delay after repeated wrong keys, doubled each time
};

// Wrong keys: the first few go without delay, later ones wait longer each time, and after
// kKeyLockoutFailures every key check of the server fails until it is stopped.
inline constexpr uint32_t kFreeKeyFailures = 3;
inline constexpr uint32_t kKeyLockoutFailures = 10;
inline constexpr uint32_t kMaxKeyDelayShift = 3;  // at most 8 delay units
// A pairing key shorter than this (128 bits as base64) never passes the key check.
inline constexpr size_t kMinKeyBytes = 22;

inline constexpr uint32_t kMaxConnections = 4;
inline constexpr size_t kMaxHeadBytes = 16385;
inline constexpr size_t kMaxFilenameBytes = 255;

struct PairingServer {
    explicit PairingServer(const Timing& times) : timing(times) {}
    std::filesystem::path uploadFolder;  // the server's own private folder
    Timing timing;

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock:
    std::deque<std::pair<uint64_t, std::string>> queue;
    std::string key;
    std::unordered_map<uint64_t, std::string> answers;
    std::unordered_set<uint64_t> waiting;  // ids whose request still waits for an answer
    uint64_t lastId = 0;
    bool closing = false;
    uint32_t failedKeyChecks = 0;

    std::atomic<uint32_t> activeConnections{0};
    int listenFd = -1;  // closed by the stop routine once the accept thread has ended
    sockaddr_storage boundAddress{};
    socklen_t boundLength = 0;
};

// Start, stop and the front end's side of the event exchange.
std::unique_ptr<WebServerHandle> start_server(std::string_view bindAddress, uint32_t port,
                                              const std::filesystem::path& folder,
                                              const Timing& timing = Timing{});
void stop_server(WebServerHandle& handle);
std::optional<std::string> next_event(PairingServer& server);
void answer_event(PairingServer& server, uint64_t id, std::string text);
void set_key(PairingServer& server, std::string key);

// The private upload folder inside the folder the front end names: created 0700, never a link.
std::optional<std::filesystem::path> prepare_upload_folder(const std::filesystem::path& folder);
void clean_upload_folder(const std::filesystem::path& folder);
// "web-upload-N" / "web-backup-N" with the next value of the process-wide counter.
std::filesystem::path next_file_path(const PairingServer& server, std::string_view prefix);

// Peers outside loopback and private ranges are refused.
bool is_local_peer(const sockaddr_storage& peer);

// One request on one connected socket: read, route, answer, close (the caller closes).
void handle_connection(int socketFd, const std::shared_ptr<PairingServer>& server);

// Event exchange: queue one event and wait for the front end's answer.
struct PushResult {
    std::string answer;
    bool seen = false;  // the front end took the event
};
PushResult push(PairingServer& server, std::string_view kind,
                const std::vector<std::pair<std::string_view, std::string_view>>& members);

// Request parsing, free of sockets so it can be tested and fuzzed alone.
struct RequestHead {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    uint64_t contentLength = 0;
};
// The position just past the first CR LF CR LF, searching from `from`; nothing when absent.
std::optional<size_t> find_head_end(std::string_view buffer, size_t from);
RequestHead parse_head(std::string_view headBytes);
uint64_t parse_content_length(std::string_view value);
using Form = std::map<std::string, std::string>;
Form parse_form(std::string_view text);
std::string form_value(const Form& form, const std::string& name);

// Key check: constant-time comparison over every byte; an empty or short key never passes.
bool key_matches(std::string_view expected, std::string_view given);
// A phone-supplied file name made safe to hand on: no separators, "..", or control bytes; capped.
std::string safe_filename(std::string_view name);
// A subscription address: http:// or https:// in any case, followed by a host.
bool is_http_address(std::string_view address);

// The page served at a path, or null; its text still holds the localisation marks.
const char* page_for_path(std::string_view path);

}  // namespace web
