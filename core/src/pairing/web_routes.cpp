// One request of the pairing server: key check, routing, the routes and their events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/i18n.h"
#include "base/json.h"
#include "pairing/web.h"
#include "pairing/web_http.h"
#include "pairing/web_services.h"

namespace web {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
// Upper bound on a url or channel form body; a larger declared length gets 413 before any body
// byte is read.
constexpr uint64_t kFormLimit = 65'536;
constexpr uint64_t kMiB = 1'048'576;

// One parsed request: head is the parsed request line and headers, received holds bytes that
// arrived after the head (the start of the body), and query is the form parsed from the head's
// query string, where the key k and upload metadata come from.
struct Request {
    RequestHead head;
    std::string received;
    Form query;
};

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

void answer_json(Connection& connection, uint16_t status, std::string_view body) {
    write_response(connection, status, kJsonType, body);
}

// The message goes through i18n::translate before json::error_object wraps it, so callers pass the
// untranslated text.
void answer_error(Connection& connection, uint16_t status, std::string_view message) {
    answer_json(connection, status, json::error_object(i18n::translate(message)));
}

// Wrong keys cost the guesser time, then lock the server's key check for good.
bool check_key(PairingServer& server, std::string_view given) {
    uint32_t failures;
    {
        std::lock_guard guard(server.lock);
        // Once failedKeyChecks has reached kKeyLockoutFailures the comparison is skipped, so from
        // then on even the right key is refused; set_key does not reset the counter.
        if (server.failedKeyChecks < kKeyLockoutFailures && key_matches(server.key, given)) return true;
        // The counter is bumped under the same lock as the comparison, so concurrent wrong guesses
        // each get their own failure number.
        failures = ++server.failedKeyChecks;
    }
    // The first kFreeKeyFailures failures return at once; later ones wait keyDelayUnitMs shifted
    // left by their distance past that allowance, so the delays run one unit, two, four and so on
    // up to a shift of kMaxKeyDelayShift. Failures past the lockout return at once.
    if (failures > kFreeKeyFailures && failures <= kKeyLockoutFailures) {
        const uint32_t shift = std::min(failures - kFreeKeyFailures - 1, kMaxKeyDelayShift);
        const auto delay = std::chrono::milliseconds(server.timing.keyDelayUnitMs.load() << shift);
        std::unique_lock guard(server.lock);
        // The wait releases the lock while sleeping and ends early once closing is set, so
        // stop_server is not held up by a delayed check.
        server.wake.wait_for(guard, delay, [&] { return server.closing; });
    }
    return false;
}

void serve_page(Connection& connection, std::string_view path) {
    write_response(connection, 200, "text/html; charset=utf-8", i18n::localise_page(page_for_path(path)));
}

// push blocks until the front end answers or gives up; the reply always goes out with status 200,
// errors included, carried in the JSON body.
void push_and_answer(Connection& connection, PairingServer& server, std::string_view kind, const Members& members) {
    answer_json(connection, 200, push(server, kind, members).answer);
}

// Asks the front end to write a backup to a fresh web-backup- file, then streams that file back if
// it exists and is a regular file.
void backup_download(Connection& connection, PairingServer& server, const Request& request) {
    const auto path = next_file_path(server, "web-backup-");
    const std::string key = form_value(request.query, "k");
    const std::string pathText = path.string();
    const PushResult result = push(server, "backup", {{"key", key}, {"path", pathText}});
    // Success is read from the answer text itself: it counts only if it contains the literal
    // "ok":true.
    const bool ok = result.answer.find("\"ok\":true") != std::string::npos;
    int fileFd = -1;
    if (ok) {
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, and the fstat check
        // rejects anything that is not a regular file.
        fileFd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fileFd >= 0 && (::fstat(fileFd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fileFd);
            fileFd = -1;
        }
    }
    // The file is gone before the first byte leaves: the open descriptor still reads it, and the
    // client, once it has the whole answer, finds nothing left behind.
    ::unlink(path.c_str());
    // Without a readable file, an answer that already carries an "error" member is passed on
    // unchanged; otherwise a generic failure message is sent.
    if (fileFd >= 0)
        send_file(connection, fileFd);
    else if (result.answer.find("\"error\"") != std::string::npos)
        answer_json(connection, 200, result.answer);
    else
        answer_error(connection, 200, "备份失败");
}

void route_get(Connection& connection, PairingServer& server, const Request& request) {
    const std::string& path = request.head.path;
    // Pages are matched before API paths and need no key, since handle_connection checks keys only
    // under /api/.
    if (page_for_path(path)) return serve_page(connection, path);
    if (path == "/favicon.ico") {
        write_response(connection, 204, "text/plain", "");
        return;
    }
    // Both rule paths answer {"text": ...} with the rule source escaped as one JSON string, empty
    // when no rule set is installed.
    if (path == "/api/rewrite" || path == "/api/headers") {
        std::string body = "{\"text\":";
        json::escape_into(body, path == "/api/rewrite" ? rewrite_rules_text() : header_rules_text());
        body.push_back('}');
        return answer_json(connection, 200, body);
    }
    if (path == "/api/push-info") {
        const std::string key = form_value(request.query, "k");
        return push_and_answer(connection, server, "pushinfo", {{"key", key}});
    }
    if (path == "/api/backup") return backup_download(connection, server, request);
    answer_error(connection, 404, "地址不存在");
}

// Returns nothing after answering 413 for too long a body, or when read_body fails; callers then
// return without writing a reply of their own.
std::optional<Form> read_form(Connection& connection, const PairingServer& server, Request& request) {
    if (request.head.contentLength > kFormLimit) {
        answer_error(connection, 413, "内容过长");
        return std::nullopt;
    }
    // The body gets its own deadline, set after the head's, so a slow sender cannot keep the
    // connection past bodyDeadlineMs.
    connection.set_deadline_in(std::chrono::milliseconds(server.timing.bodyDeadlineMs.load()));
    // The bytes already read along with the head are handed over so they count towards
    // contentLength.
    const auto body = read_body(connection, std::move(request.received), request.head.contentLength);
    if (!body) return std::nullopt;
    return parse_form(*body);
}

void post_url(Connection& connection, PairingServer& server, Request& request) {
    const auto form = read_form(connection, server, request);
    if (!form) return;
    std::string address;
    // With xtream=1 the address is built from the server, user and pass fields once
    // check_xtream_account accepts them; otherwise the address field is used.
    if (form_value(*form, "xtream") == "1") {
        const auto account = check_xtream_account(form_value(*form, "server"), form_value(*form, "user"),
                                                  form_value(*form, "pass"));
        if (account.error) return answer_error(connection, 400, *account.error);
        address = account.playerApiUrl;
    } else {
        address = form_value(*form, "address");
        const size_t first = address.find_first_not_of(" \t\r\n\f\v");
        const size_t last = address.find_last_not_of(" \t\r\n\f\v");
        address = first == std::string::npos ? std::string() : address.substr(first, last - first + 1);
    }
    if (!is_http_address(address)) return answer_error(connection, 400, "订阅地址须以 http(s):// 开头");
    const std::string name = form_value(*form, "name");
    const std::string epg = form_value(*form, "epg");
    const std::string ua = form_value(*form, "ua");
    push_and_answer(connection, server, "url", {{"address", address}, {"name", name}, {"epg", epg}, {"ua", ua}});
}

void post_channel(Connection& connection, PairingServer& server, Request& request) {
    const auto form = read_form(connection, server, request);
    if (!form) return;
    const std::string link = form_value(*form, "url");
    const std::string group = form_value(*form, "group");
    // No count means the url field holds one link, validated by check_link and pushed with the
    // cleaned name, group and url; a count means pasted list text.
    const auto channels = pasted_channel_count(link);
    if (!channels) {
        const auto checked = check_link(form_value(*form, "name"), group, link);
        if (checked.error) return answer_error(connection, 400, *checked.error);
        return push_and_answer(connection, server, "channel",
                               {{"name", checked.name}, {"group", checked.group}, {"url", checked.url}});
    }
    if (*channels == 0) return answer_error(connection, 400, "没有识别到频道");
    // A list is forwarded raw in the url member with an empty name; an empty list was refused just
    // above.
    push_and_answer(connection, server, "channel", {{"name", ""}, {"group", group}, {"url", link}});
}

// One upload route: the path to match, the event kind pushed, the byte limit, whether zero length
// is refused, and the message for too large a body.
struct FileRoute {
    std::string_view path;
    std::string_view kind;
    uint64_t limit;
    bool refuseEmpty;
    std::string_view tooLarge;
};

// route_post matches these in order; GET on the rewrite and headers paths instead returns their
// current text.
constexpr FileRoute kFileRoutes[] = {
    {"/api/file", "file", 20 * kMiB, true, "文件过大（上限 20 MB）"},
    {"/api/push", "push", 20 * kMiB, false, "文件过大（上限 20 MB）"},
    {"/api/rewrite", "rewrite", 1 * kMiB, false, "内容过长（上限 1 MB）"},
    {"/api/headers", "headers", 1 * kMiB, false, "内容过长（上限 1 MB）"},
    {"/api/restore", "restore", 64 * kMiB, true, "文件过大（上限 64 MB）"},
};

// Everything checkable from the head and query runs before any body byte is read, so a refused
// upload writes nothing to disk.
void post_file(Connection& connection, PairingServer& server, Request& request, const FileRoute& route) {
    const uint64_t length = request.head.contentLength;
    if (route.refuseEmpty && length == 0) return answer_error(connection, 400, "文件为空");
    if (length > route.limit) return answer_error(connection, 413, route.tooLarge);
    const Form& query = request.query;
    const std::string meta = form_value(query, "m");
    // A push upload must carry metadata in m whose first non-whitespace character is '{'.
    if (route.kind == "push") {
        const size_t first = meta.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos || meta[first] != '{') return answer_error(connection, 400, "内容不完整");
    }
    const auto path = next_file_path(server, "web-upload-");
    // The deadline grows with the declared size: bodyDeadlineMs plus the milliseconds needed at
    // bodyBytesPerSecond. Example: 10,000,000 bytes at 500,000 bytes per second add 20,000 ms.
    const auto deadline = server.timing.bodyDeadlineMs.load() +
                          static_cast<int64_t>(length * 1000 / static_cast<uint64_t>(server.timing.bodyBytesPerSecond.load()));
    connection.set_deadline_in(std::chrono::milliseconds(deadline));
    // A failed receive removes the partial file and writes no answer; the connection is then
    // drained and closed.
    if (!receive_to_file(connection, request.received, length, path)) {
        ::unlink(path.c_str());
        return;
    }
    const std::string pathText = path.string();
    const std::string key = form_value(query, "k");
    PushResult result;
    // Each kind gets its own members: file carries the filename from safe_filename plus name, epg
    // and ua; push and restore carry the key; rewrite and headers only the path.
    if (route.kind == "file") {
        const std::string filename = safe_filename(form_value(query, "filename"));
        const std::string name = form_value(query, "name");
        const std::string epg = form_value(query, "epg");
        const std::string ua = form_value(query, "ua");
        result = push(server, "file",
                      {{"path", pathText}, {"filename", filename}, {"name", name}, {"epg", epg}, {"ua", ua}});
    } else if (route.kind == "push") {
        result = push(server, "push", {{"key", key}, {"meta", meta}, {"path", pathText}});
    } else if (route.kind == "restore") {
        result = push(server, "restore", {{"key", key}, {"path", pathText}});
    } else {
        result = push(server, route.kind, {{"path", pathText}});
    }
    // seen is false only when the event was still queued when push gave up, so the front end never
    // learned of the file and it is removed; otherwise the file is left to the front end.
    if (!result.seen) ::unlink(path.c_str());
    answer_json(connection, 200, result.answer);
}

void route_post(Connection& connection, PairingServer& server, Request& request) {
    const std::string& path = request.head.path;
    if (path == "/api/url") return post_url(connection, server, request);
    if (path == "/api/channel") return post_channel(connection, server, request);
    for (const auto& route : kFileRoutes)
        if (path == route.path) return post_file(connection, server, request, route);
    answer_error(connection, 404, "地址不存在");
}

}  // namespace

// Serves one request per connection: configure, read the head under headDeadlineMs, parse it and
// its query, check the key for API paths, route by method, then drain.
void handle_connection(int socketFd, const std::shared_ptr<PairingServer>& server) {
    Connection connection(socketFd, server->timing.idleMs.load());
    if (!connection.configure()) return;
    connection.set_deadline_in(std::chrono::milliseconds(server->timing.headDeadlineMs.load()));
    auto received = read_head(connection);
    if (!received) return;
    Request request{parse_head(received->head), std::move(received->received), {}};
    request.query = parse_form(request.head.query);

    const std::string& path = request.head.path;
    // Every /api/ path, GET or POST, needs a matching k before routing; a failed check still
    // answers 200, after any delay check_key imposes.
    if (path.size() >= 5 && path.starts_with("/api/") && !check_key(*server, form_value(request.query, "k"))) {
        answer_error(connection, 200, "二维码已失效，请在电视上重新扫码");
    } else if (request.head.method == "GET") {
        route_get(connection, *server, request);
    } else if (request.head.method == "POST") {
        route_post(connection, *server, request);
    } else {
        // Methods other than GET and POST get the same 404 as an unknown path.
        answer_error(connection, 404, "地址不存在");
    }
    // Runs after every answer once a head was read, refusals included.
    connection.drain();
}

}  // namespace web
