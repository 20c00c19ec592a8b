// PreviewLoader: grabs of rtmp(s) and rtsp(s) channels. The core's preview decoder runs the
// protocol session itself; the loader carries bytes both ways over a stream connection until a
// keyframe is captured, the budget is spent, 8 s pass or the server sends it elsewhere too often.
#include "previews/PreviewLoader.h"
#include "previews/PreviewJob.h"

#include <algorithm>
#include <cctype>

#include "bridge/RuleFile.h"
#include "platform/exec/Clock.h"
#include "platform/net/UrlPolicy.h"

namespace ob {

namespace {

// Seconds allowed for the stream connection to be established.
constexpr double kConnectTimeout = 3.0;
// Seconds from each start, every redirect's restart included, until the grab gives up without a
// keyframe.
constexpr double kKeyframeLimit = 8.0;
// Upper bound in bytes for one read; each read asks for at least 1 byte.
constexpr size_t kReceiveMax = 262144;
// With the count taken before the check, the fourth redirect of one job ends it.
constexpr int kMaxRedirects = 3;

// Only these four schemes may be followed by a redirect; callers compare them in lower case.
bool isPullScheme(const std::string& scheme) {
    return scheme == "rtmp" || scheme == "rtmps" || scheme == "rtsp" || scheme == "rtsps";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The port the address names, clamped to 0...65535; the scheme's default when it names none;
// 554 when the text after the colon is no number.
uint16_t pullPort(const std::string& url, const std::string& scheme) {
    uint16_t fallback = 1935;
    if (scheme == "rtmps") fallback = 443;
    else if (scheme == "rtsp") fallback = 554;
    else if (scheme == "rtsps") fallback = 322;
    const size_t start = url.find("://");
    if (start == std::string::npos) return fallback;
    // When none of / ? # follows, the npos difference is huge, so substr takes the rest of the
    // string as the authority.
    std::string authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
    // User info is cut at the last @, so "u:p@host:99" keeps "host:99" and the password's colon
    // never counts.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    size_t colon = std::string::npos;
    // A bracketed IPv6 host has a port only when ':' follows ']' directly, so "[::1]" alone gets
    // the fallback; unbracketed text takes its last colon.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
    } else {
        colon = authority.rfind(':');
    }
    if (colon == std::string::npos) return fallback;
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 554;
    const size_t significant = digits.find_first_not_of('0');
    if (significant == std::string::npos) return 0;
    // More than five significant digits can only exceed 65535, and returning here keeps std::stol
    // from throwing on very long runs; "0008080" still passes with four significant digits.
    if (digits.size() - significant > 5) return 65535;
    // At most five digits reach here, so 70000 becomes 65535 and 8080 stays 8080.
    return uint16_t(std::min(std::stol(digits), 65535L));
}

}  // namespace

void PreviewLoader::startPull(const std::shared_ptr<Job>& job, std::string url, const std::string& scheme) {
    // With rewrite rules on, the address is rewritten before anything opens. The trail lives on
    // the job, so a redirect's call for the same job adds to the same trail. A rewrite loop ends
    // the job with the loop's own message.
    if (RuleFile::rewrite().isActive()) {
        if (!job->trail) job->trail = std::make_shared<HostRewrite::Trail>();
        try {
            url = HostRewrite::apply(url, *job->trail);
        } catch (const HostRewrite::Loop& loop) {
            finish(job, loop.localizedDescription(), false);
            return;
        }
        if (!plat::parseUrl(url)) {
            finish(job, "地址无效", true);
            return;
        }
    }
    // The decoder of an earlier attempt by this job is released before the new one opens.
    job->grab.reset();
    job->budget = kLiveBudget;
    job->live = true;
    job->grab.reset(ffi_preview_open_url(url.c_str(), uint64_t(job->budget)));
    if (!job->grab) {
        finish(job, "地址无效", true);
        return;
    }
    // Parsed again because without rewrite rules the address has not been checked yet; a missing
    // host ends the job.
    const auto parts = plat::parseUrl(url);
    if (!parts || parts->host.empty()) {
        finish(job, "地址无效", true);
        return;
    }
    plat::StreamConnection::Params params;
    params.host = parts->host;
    params.port = pullPort(url, scheme);
    // TLS for rtmps and rtsps, the only accepted schemes ending in s.
    params.tls = scheme.ends_with("s");
    params.connectTimeout = kConnectTimeout;
    params.noDelay = true;

    // Each start gets a fresh token, so callbacks from this job's earlier connection, before a
    // redirect, carry an older token and are ignored.
    const uint64_t token = ++nextPull_;
    job->pullToken = token;
    std::weak_ptr<PreviewLoader> loader = weak_from_this();
    std::weak_ptr<Job> weakJob = job;
    job->connection = plat::StreamConnection::open(
        queue_, params, [loader, weakJob, token](plat::StreamConnection::State state, std::optional<plat::ConnError> error) {
            auto self = loader.lock();
            auto running = weakJob.lock();
            // Also ignored once the job's connection was dropped or the job or loader is gone.
            if (!self || !running || running->pullToken != token || !running->connection) return;
            if (state == plat::StreamConnection::State::failed) {
                self->finish(running, "连接失败（" + std::to_string(error ? error->code : 0) + "）", false);
            } else if (state == plat::StreamConnection::State::ready) {
                // Bytes the decoder queued before the connection was ready go out first; then the
                // read loop starts.
                self->flushOutput(*running);
                self->pullReceive(running);
            }
        });
    // Replaces the timer of any earlier start, so the 8 s count restarts with each redirect.
    job->pullTimer.cancel();
    job->pullTimer = queue_.after(kKeyframeLimit, [loader, weakJob, token] {
        auto self = loader.lock();
        auto running = weakJob.lock();
        if (self && running && running->pullToken == token && running->connection)
            self->finish(running, "8 秒未取得关键帧", false);
    });
}

// Sends whatever outgoing bytes the decoder has pending; called after every feed, since a feed can
// leave replies to send.
void PreviewLoader::flushOutput(Job& job) {
    if (!job.grab || !job.connection) return;
    uint64_t length = 0;
    const uint8_t* bytes = ffi_preview_take_buffer(job.grab.get(), &length);
    if (bytes && length > 0) job.connection->send(plat::Bytes(bytes, bytes + length));
}

void PreviewLoader::pullReceive(const std::shared_ptr<Job>& job) {
    if (!job->connection) return;
    std::weak_ptr<PreviewLoader> loader = weak_from_this();
    std::weak_ptr<Job> weakJob = job;
    const uint64_t token = job->pullToken;
    // Only one read is outstanding at a time; pullReceived asks for the next only after handling
    // this one.
    job->connection->receive(1, kReceiveMax, [loader, weakJob, token](std::span<const uint8_t> data, bool eof,
                                                                       std::optional<plat::ConnError> error) {
        auto self = loader.lock();
        auto running = weakJob.lock();
        if (!self || !running || running->pullToken != token || !running->connection || !running->grab) return;
        // End of stream and an error are treated alike; bytes that came with them are still fed
        // first.
        self->pullReceived(running, data, eof || error.has_value());
    });
}

void PreviewLoader::pullReceived(const std::shared_ptr<Job>& job, std::span<const uint8_t> data, bool ended) {
    if (!data.empty()) {
        // Time to first byte is taken from the first non-empty read only.
        if (!job->result.ttfb) job->result.ttfb = elapsedMs(*job);
        job->bytes += int64_t(data.size());
        const uint8_t state = ffi_preview_feed(job->grab.get(), data.data(), data.size());
        flushOutput(*job);
        // Result 1 drops the connection and decodes the captured frame. Result 3 ends the job with
        // the budget in KB, so 4000000 bytes reads as 4000. Any other non-zero result asks the
        // decoder for a redirect target.
        switch (state) {
            case 0: break;
            case 1:
                dropConnection(*job);
                grabFrame(job);
                return;
            case 3: finish(job, "已收 " + std::to_string(job->budget / 1000) + " KB 仍无关键帧", true); return;
            default: {
                // The core's string is freed through ffi_free_string when this scope ends; a null
                // target ends the job.
                const std::unique_ptr<char, void (*)(char*)> target(ffi_preview_redirect_url(job->grab.get()),
                                                                    [](char* text) { ffi_free_string(text); });
                if (!target) {
                    finish(job, "服务器拒绝或流已结束", false);
                    return;
                }
                dropConnection(*job);
                // A target whose scheme is not one of the four pull schemes, or that does not
                // parse, ends the job with the same message as too many redirects.
                job->redirects += 1;
                const std::string next(target.get());
                const auto scheme = plat::urlScheme(next);
                if (job->redirects > kMaxRedirects || !scheme || !isPullScheme(lower(*scheme)) || !plat::parseUrl(next)) {
                    finish(job, "重定向次数过多", false);
                    return;
                }
                // Restarts from the top, so rewrite rules, token and timer apply to the new
                // address as to the first.
                startPull(job, next, lower(*scheme));
                return;
            }
        }
    }
    // Also reached with empty data, which an end or error read can deliver.
    if (ended) {
        finish(job, "连接断开仍无关键帧", false);
        return;
    }
    pullReceive(job);
}

void PreviewLoader::dropConnection(Job& job) {
    job.pullTimer.cancel();
    job.pullToken = 0;
    // The connection is moved out of the job before cancel, so any callback that cancel triggers
    // finds no connection and returns; the zeroed token also disarms the timer.
    if (auto connection = std::move(job.connection)) connection->cancel();
}

}  // namespace ob
