/*
 * Runs preview grabs on the loader queue and turns a channel address into one small decoded
 * picture. `start` queues a job, and `request` routes it by scheme. HTTP transfers call back
 * through `Transfer` with a token that `byTask_` maps to the job; their bytes feed the core's
 * preview decoder until it reports a keyframe, a playlist or a failure. Playlists go to the core's
 * HLS probe, whose answer starts the next request, to a depth of `kMaxPlaylistSteps`. Keyframes
 * are decoded on the decode queue, which keeps a decoder session between grabs, and the outcome
 * returns to the loader queue, where `finish` ends the job and calls the finish callback.
 */
#include "previews/PreviewLoader.h"
#include "previews/PreviewJob.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/NetErrorText.h"
#include "bridge/HostHeaders.h"
#include "bridge/RuleFile.h"
#include "platform/exec/Clock.h"
#include "platform/exec/SignalStack.h"
#include "platform/media/FrameImage.h"
#include "platform/net/UrlPolicy.h"

namespace ob {

namespace {

// Seconds of system uptime, used for job start times and every elapsed-milliseconds figure.
double uptime() { return plat::systemClock().uptime(); }

// Deleter that hands strings allocated by the core back to `ffi_free_string` when their
// `unique_ptr` ends.
struct CoreText {
    void operator()(char* text) const { ffi_free_string(text); }
};

// The playlist probe's answer: what to read next, or why nothing can be.
struct Next {
    std::optional<std::string> playlist, segment, error;
    std::optional<int64_t> offset, length;
};

// Parsing does not throw: text that is not a JSON object yields nullopt, and so does any of the
// five keys holding the wrong type, while an absent or null key leaves its field empty. For
// example, {"segment":"a.ts","offset":0} gives segment and offset with the rest empty.
std::optional<Next> decodeNext(const char* text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Next next;
    auto readText = [&](const char* key, std::optional<std::string>& out) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return true;
        if (!found->is_string()) return false;
        out = found->get<std::string>();
        return true;
    };
    auto readNumber = [&](const char* key, std::optional<int64_t>& out) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) return true;
        // Only integers pass, so an offset of 1.5 rejects the whole answer rather than being
        // rounded.
        if (!found->is_number_integer()) return false;
        out = found->get<int64_t>();
        return true;
    };
    if (!readText("playlist", next.playlist) || !readText("segment", next.segment) || !readText("error", next.error) ||
        !readNumber("offset", next.offset) || !readNumber("length", next.length))
        return std::nullopt;
    return next;
}

std::string lowercase(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching `tolower` as negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The output height for a coded size scaled to the given width: even, at least 2.
int outputHeight(int codedWidth, int codedHeight, int width) {
    // A zero or negative coded width falls back to 16:9 of the requested width.
    if (codedWidth <= 0) return width * 9 / 16;
    // Example: coded 1920x1080 at width 384 gives 1080*384/1920 = 216, already even; coded 720x576
    // gives 307.2, cut to 307, then 306.
    const int height = int(double(codedHeight) * double(width) / double(codedWidth));
    if (height < 2) return 2;
    return height - height % 2;
}

}  // namespace


// Carries one decode's outcome from the decode queue back to the loader queue; an empty image
// means `message` holds the failure.
struct PreviewLoader::Decoded {
    Picture image;
    VideoDecode::Path path = VideoDecode::Path::hardware;
    int decodeMs = 0;
    std::string message;  // a failure when image is empty
    bool unsupported = false;
};

// One HTTP transfer's callbacks, on the loader's queue; the loader is held weakly.
class PreviewLoader::Transfer final : public plat::HttpTaskDelegate {
public:
    // The token is fixed per transfer; once the loader erases it from `byTask_`, every callback
    // carrying it finds no job and does nothing.
    Transfer(std::weak_ptr<PreviewLoader> loader, uint64_t token) : loader_(std::move(loader)), token_(token) {}
    bool willRedirect(const plat::HttpResponse& response, plat::HttpRequest& next) override {
        auto loader = loader_.lock();
        // A loader that has ended refuses the redirect.
        return loader && loader->transferRedirect(token_, response, next);
    }
    bool didReceiveResponse(const plat::HttpResponse& response) override {
        auto loader = loader_.lock();
        return loader && loader->transferResponse(token_, response);
    }
    void didReceiveData(std::span<const uint8_t> data) override {
        if (auto loader = loader_.lock()) loader->transferData(token_, data);
    }
    void didComplete(std::optional<plat::NetError> error) override {
        if (auto loader = loader_.lock()) loader->transferComplete(token_, error);
    }

private:
    std::weak_ptr<PreviewLoader> loader_;
    uint64_t token_;
};

// Returned through a custom deleter so the destruction thread can be chosen.
std::shared_ptr<PreviewLoader> PreviewLoader::make() {
    // The loader owns its two queue threads and must never end on one of them: a last reference
    // dropped there hands the ending to a thread of its own.
    return std::shared_ptr<PreviewLoader>(new PreviewLoader(), [](PreviewLoader* loader) {
        // Ending on the loader or decode queue would make the destructor's sync calls wait on the
        // very queue running them.
        if (loader->queue_.isCurrent() || loader->decodeQueue_.isCurrent())
            std::thread([loader] {
                // The detached thread sets up its signal stack before running the destructor.
                plat::ensureSignalStack();
                delete loader;
            }).detach();
        else
            delete loader;
    });
}

// Both queues are built before the client, which runs its work on `queue_`.
PreviewLoader::PreviewLoader()
    : queue_("orbeline.preview", plat::Priority::utility), decodeQueue_("orbeline.preview.decode", plat::Priority::utility) {
    client_ = std::make_unique<plat::HttpClient>(queue_);
    session_ = std::make_unique<plat::HttpGroup>(*client_, 4);
}

PreviewLoader::~PreviewLoader() {
    // Transfers are cancelled before the members they use are torn down.
    session_->invalidateAndCancel();
    // The client ends on its own queue, where its timers and socket callbacks run; ended from
    // another thread a timer already due could still drive the transfers being torn down.
    auto end = [this] {
        session_.reset();
        client_.reset();
        jobs_.clear();
        byTask_.clear();
    };
    queue_.sync(end);
    // The decoder fields belong to the decode queue, so they are cleared there.
    decodeQueue_.sync([this] { vt_.reset(); });
}

const std::string& PreviewLoader::softwarePathText() {
    // Built once on first call and shared by every later caller.
    static const std::string text = "软解（本机没有能解此格式的 VAAPI 硬件解码器，由软件解码）";
    return text;
}

void PreviewLoader::setOnFinish(OnFinish onFinish) {
    // Guarded because `finish` reads the callback on the loader queue while this may be called
    // from any thread.
    std::lock_guard guard(finishLock_);
    onFinish_ = std::move(onFinish);
}

void PreviewLoader::start(uint64_t job, Channel channel, int size) {
    // The channel moves into the closure; the weak reference makes a start queued after the loader
    // ended do nothing.
    queue_.async([weak = weak_from_this(), job, channel = std::move(channel), size]() mutable {
        if (auto loader = weak.lock()) loader->startJob(job, std::move(channel), size);
    });
}

void PreviewLoader::cancel(uint64_t job) {
    queue_.async([weak = weak_from_this(), job] {
        if (auto loader = weak.lock()) loader->cancelJob(job);
    });
}

size_t PreviewLoader::runningJobs() {
    return queue_.sync([this] { return jobs_.size(); });
}

std::string PreviewLoader::decoderKey() {
    // Empty when no decoder is held, whatever `vtKey_` last was.
    return decodeQueue_.sync([this] { return vt_ ? vtKey_ : std::string(); });
}

// Example: started at 10.0 s, now 10.25 s, gives 250 ms.
int PreviewLoader::elapsedMs(const Job& job) const { return int((uptime() - job.started) * 1000); }

std::shared_ptr<PreviewLoader::Job> PreviewLoader::jobOfTransfer(uint64_t token) const {
    const auto found = byTask_.find(token);
    return found == byTask_.end() ? nullptr : found->second;
}

// A second start with the same id replaces the map entry; the older job's later `finish` then
// fails the identity check and reports nothing.
void PreviewLoader::startJob(uint64_t id, Channel channel, int size) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->size = size;
    job->started = uptime();
    job->result.name = channel.name;
    job->result.url = channel.url;
    job->channel = std::move(channel);
    jobs_[id] = job;
    // The first request reads the channel address live, with no range, as a direct stream input.
    request(job, job->channel.url, 0, 0, true, false);
}

void PreviewLoader::request(const std::shared_ptr<Job>& job, const std::string& url, int64_t offset, int64_t length,
                            bool live, bool fromPlaylist) {
    const std::optional<std::string> rawScheme = plat::urlScheme(url);
    // A missing scheme or forbidden characters end the job as unsupported.
    if (!rawScheme || plat::hasForbiddenUrlCharacters(url)) {
        finish(job, "地址无效", true);
        return;
    }
    const std::string scheme = lowercase(*rawScheme);
    const bool http = scheme == "http" || scheme == "https";
    // Addresses a playlist names are read only over HTTP: a remote playlist must not make the
    // application join a multicast group or connect anywhere over RTSP or RTMP.
    if (fromPlaylist && !http) {
        finish(job, "不支持 " + scheme + " 地址", true);
        return;
    }
    if (scheme == "udp" || scheme == "rtp") {
        startUdp(job);
        return;
    }
    if (scheme == "rtmp" || scheme == "rtmps" || scheme == "rtsp" || scheme == "rtsps") {
        startPull(job, url, scheme);
        return;
    }
    // Any scheme that does not begin with "http" is refused at this point.
    if (scheme.rfind("http", 0) != 0) {
        finish(job, "不支持 " + scheme + " 地址", true);
        return;
    }
    if (!plat::parseUrl(url)) {
        finish(job, "地址无效", true);
        return;
    }

    plat::HttpRequest request;
    request.url = url;
    request.origin = fromPlaylist ? plat::UrlOrigin::playlistChild : plat::UrlOrigin::streamInput;
    // Seconds: 3 to connect, 3 without data, 10 for the whole transfer.
    request.connectTimeout = 3;
    request.idleTimeout = 3;
    request.totalTimeout = 10;
    job->trail.reset();
    // Rewriting runs only while the rule file is active; the trail records each hop, and a loop or
    // an unparsable result keeps the original address.
    if (RuleFile::rewrite().isActive()) {
        job->trail = std::make_shared<HostRewrite::Trail>();
        try {
            const std::string rewritten = HostRewrite::apply(url, *job->trail);
            if (rewritten != url && plat::parseUrl(rewritten)) request.url = rewritten;
        } catch (const HostRewrite::Loop&) {
            // The address stays as it was.
        }
    }
    const Channel& channel = job->channel;
    plat::setHeader(request.headers, "User-Agent", channel.userAgent.empty() ? "Orbeline" : channel.userAgent);
    if (!channel.referer.empty()) plat::setHeader(request.headers, "Referer", channel.referer);
    for (const auto& header : channel.headers) plat::setHeader(request.headers, header.name, header.value);
    // Host header rules are matched against the address before rewriting, not `request.url`.
    HostHeaders::apply([&](const std::string& name, const std::string& value) { plat::setHeader(request.headers, name, value); },
                       url, channel);
    // The range is inclusive: offset 0 and length 2097152 ask for bytes 0 through 2097151.
    if (!live) request.range = plat::ByteRange{offset, offset + length - 1};

    job->grab.reset();
    job->budget = live ? kLiveBudget : length;
    job->live = live;
    // The core decoder's budget is the live budget or the segment length, never below 1.
    job->grab.reset(ffi_preview_new(uint64_t(std::max<int64_t>(job->budget, 1))));
    job->playlist.reset();
    job->firstUrl = request.url;
    job->responseUrl.clear();

    // Tokens start at 1, so a `transfer` of 0 always means none is running.
    const uint64_t token = nextTransfer_++;
    job->transfer = token;
    byTask_[token] = job;
    job->task = session_->start(std::move(request), std::make_shared<Transfer>(weak_from_this(), token));
}

bool PreviewLoader::transferRedirect(uint64_t token, const plat::HttpResponse& response, plat::HttpRequest& next) {
    const auto job = jobOfTransfer(token);
    // An unknown token lets the redirect proceed untouched.
    if (!job) return true;
    if (job->trail) {
        std::optional<std::string> location;
        if (auto value = plat::headerValue(response.headers, "Location")) location = std::string(*value);
        try {
            next.url = HostRewrite::follow(next.url, location, *job->trail);
        } catch (const HostRewrite::Loop& loop) {
            byTask_.erase(token);
            job->transfer = 0;
            job->task.cancel();
            finish(job, loop.localizedDescription(), false);
            return false;
        }
    }
    // Header rules follow the address before rewriting.
    const std::string target = job->trail && !job->trail->hops.empty() ? job->trail->hops.back().from : next.url;
    HostHeaders::apply([&](const std::string& name, const std::string& value) { plat::setHeader(next.headers, name, value); },
                       target, job->channel);
    return true;
}

bool PreviewLoader::transferResponse(uint64_t token, const plat::HttpResponse& response) {
    const auto job = jobOfTransfer(token);
    if (!job) return false;
    job->responseUrl = response.url;
    // Any status outside 200–299 ends the job as a plain failure and stops the body.
    if (response.status < 200 || response.status > 299) {
        byTask_.erase(token);
        job->transfer = 0;
        finish(job, "HTTP " + std::to_string(response.status), false);
        return false;
    }
    // Time to first byte is taken once, only for the channel's own address, not for playlist
    // children.
    if (job->depth == 0 && !job->result.ttfb) job->result.ttfb = elapsedMs(*job);
    return true;
}

void PreviewLoader::stopTransfer(const std::shared_ptr<Job>& job) {
    // Erased first, so any later callback for this token finds no job.
    byTask_.erase(job->transfer);
    job->transfer = 0;
    job->task.cancel();
}

void PreviewLoader::transferData(uint64_t token, std::span<const uint8_t> data) {
    const auto job = jobOfTransfer(token);
    // A job without a decoder ignores data.
    if (!job || !job->grab) return;
    job->bytes += int64_t(data.size());
    // Once a playlist is detected, later bytes accumulate as text, capped at `kMaxPlaylist`.
    if (job->playlist) {
        job->playlist->append(reinterpret_cast<const char*>(data.data()), data.size());
        if (job->playlist->size() > kMaxPlaylist) {
            stopTransfer(job);
            finish(job, "HLS 清单超过 256 KB", false);
        }
        return;
    }
    // State 0 keeps reading, 1 has a keyframe, 2 means the input is not a stream the grab
    // continues with, 3 means the budget ran out, and anything else fails.
    const uint8_t state = ffi_preview_feed(job->grab.get(), data.data(), data.size());
    switch (state) {
        case 0: return;
        case 1:
            stopTransfer(job);
            grabFrame(job);
            return;
        case 2: {
            const uint8_t input = ffi_preview_state(job->grab.get());
            if (input == 2) {
                const uint8_t* bytes = nullptr;
                uint64_t length = 0;
                ffi_preview_output(job->grab.get(), &bytes, &length);
                // Bytes the core already buffered become the start of the playlist text.
                job->playlist = bytes && length ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
                if (job->playlist->size() > kMaxPlaylist) {
                    stopTransfer(job);
                    finish(job, "HLS 清单超过 256 KB", false);
                }
                return;
            }
            stopTransfer(job);
            const int32_t codec = ffi_preview_codec(job->grab.get());
            const char* name = codec ? ffi_codec_display_name(codec) : nullptr;
            // A known, named codec marks the job unsupported; otherwise the message carries the
            // raw input state.
            if (codec && name) finish(job, std::string("视频为 ") + name + " 编码，无法硬解", true);
            else finish(job, "非 TS / HLS（格式 " + std::to_string(input) + "）", true);
            return;
        }
        case 3:
            stopTransfer(job);
            // Example: 1572864 / 1000 shows 1572; only a live read counts as unsupported here.
            finish(job, "已收 " + std::to_string(job->budget / 1000) + " KB 仍无关键帧", job->live);
            return;
        default:
            stopTransfer(job);
            finish(job, "未取得关键帧", false);
            return;
    }
}

void PreviewLoader::transferComplete(uint64_t token, std::optional<plat::NetError> error) {
    const auto job = jobOfTransfer(token);
    if (!job) return;
    byTask_.erase(token);
    job->transfer = 0;
    if (error) {
        // A timeout gets its own message; every other network error goes through `netErrorText`.
        finish(job, error->kind == plat::NetErrorKind::timedOut ? "3 秒无数据" : netErrorText(*error), false);
        return;
    }
    // Relative playlist entries resolve against the last hop's unrewritten address, else the
    // answering address, else the first one asked.
    std::string address;
    if (job->trail && !job->trail->hops.empty()) address = job->trail->hops.back().from;
    else if (!job->responseUrl.empty()) address = job->responseUrl;
    else address = job->firstUrl;
    if (job->playlist) {
        std::string text = std::move(*job->playlist);
        job->playlist.reset();
        playlistReceived(job, std::move(text), address);
        return;
    }
    if (!job->grab) {
        finish(job, "数据结束仍无关键帧", false);
        return;
    }
    // At the end of the data the core is polled once more, in case the keyframe completed with the
    // last bytes.
    const uint8_t state = ffi_preview_poll(job->grab.get());
    if (state == 1) {
        grabFrame(job);
        return;
    }
    if (ffi_preview_state(job->grab.get()) == 2) {
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        ffi_preview_output(job->grab.get(), &bytes, &length);
        playlistReceived(job, bytes && length ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string(),
                         address);
        return;
    }
    finish(job, "数据结束仍无关键帧", false);
}

void PreviewLoader::playlistReceived(const std::shared_ptr<Job>& job, std::string text, const std::string& url) {
    // Depth counts playlists read; with a limit of 3, a fourth nested playlist ends the job.
    job->depth += 1;
    if (job->depth > kMaxPlaylistSteps) {
        finish(job, "HLS 清单嵌套过深", false);
        return;
    }
    // The core's answer is freed through `CoreText` when this scope ends.
    const std::unique_ptr<char, CoreText> answer(ffi_hls_probe_preview(text.c_str(), url.c_str()));
    const std::optional<Next> next = answer ? decodeNext(answer.get()) : std::nullopt;
    if (!next) {
        finish(job, "HLS 解析失败", false);
        return;
    }
    // An error from the probe marks the job unsupported; a nested playlist is read live; a segment
    // is read as a range.
    if (next->error) finish(job, "HLS：" + *next->error, true);
    else if (next->playlist) request(job, *next->playlist, 0, 0, true, true);
    else if (next->segment)
        request(job, *next->segment, std::max<int64_t>(next->offset.value_or(0), 0),
                next->length.value_or(kSegmentLength) > 0 ? next->length.value_or(kSegmentLength) : kSegmentLength,
                false, true);
    else finish(job, "HLS 清单无可用地址", false);
}

void PreviewLoader::grabFrame(const std::shared_ptr<Job>& job) {
    PreviewFrameInfo info{};
    // Frame info must report 1 and carry a non-empty sample.
    if (!job->grab || ffi_preview_frame_info(job->grab.get(), &info) != 1 || !info.sample || info.sample_length == 0) {
        finish(job, "无关键帧", false);
        return;
    }
    auto made = VideoDecode::format(info);
    if (const int32_t* status = std::get_if<int32_t>(&made)) {
        finish(job, "参数集无效（" + std::to_string(*status) + "）", false);
        return;
    }
    auto format = std::make_shared<const plat::VideoFormat>(std::move(std::get<plat::VideoFormat>(made)));
    // The parameter sets go in-band ahead of the picture, so a decoder kept from an earlier
    // grab of the same size takes this stream's sets too.
    auto data = std::make_shared<plat::Bytes>();
    for (const plat::Bytes& set : format->parameterSets) {
        const auto length = uint32_t(set.size());
        // Each parameter set gets a 4-byte big-endian length prefix: a 28-byte set starts 00 00 00
        // 1C.
        const uint8_t prefix[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        data->insert(data->end(), prefix, prefix + 4);
        data->insert(data->end(), set.begin(), set.end());
    }
    data->insert(data->end(), info.sample, info.sample + info.sample_length);
    plat::VideoSample sample;
    sample.format = format;
    sample.data = std::move(data);
    sample.pts = info.pts;
    // A single keyframe, so decode time equals presentation time.
    sample.dts = info.pts;
    sample.sync = true;
    const int32_t codec = info.codec, interlace = info.interlace;
    const int width = job->size;
    // The job is captured so it stays alive through decoding and the hop back to the loader queue.
    decodeQueue_.async([weak = weak_from_this(), sample = std::move(sample), format, codec, interlace, width, job] {
        auto loader = weak.lock();
        if (!loader) return;
        Decoded decoded = loader->decodeKeyframe(sample, *format, codec, interlace, width);
        loader->queue_.async([weak, job, decoded = std::move(decoded), interlace]() mutable {
            if (auto owner = weak.lock()) owner->reportDecoded(job, std::move(decoded), interlace);
        });
    });
}

PreviewLoader::Decoded PreviewLoader::decodeKeyframe(const plat::VideoSample& sample, const plat::VideoFormat& format,
                                                     int32_t codec, int32_t interlace, int width) {
    // The key joins codec, interlace, coded size and output width, so any change builds a new
    // session.
    const int height = outputHeight(format.width, format.height, width);
    const std::string key = std::to_string(codec) + "/" + std::to_string(interlace) + "/" + std::to_string(format.width) +
                            "x" + std::to_string(format.height) + "/" + std::to_string(width);
    // A hardware session is reused whenever the key matches; a software one also needs an
    // identical format.
    const bool reuse = vt_ && vtKey_ == key && (vtPath_ == VideoDecode::Path::hardware || vtFormat_ == format);
    if (!reuse) {
        vt_.reset();
        vtKey_.clear();
        auto made = VideoDecode::makeSession(format, codec, interlace);
        if (auto* failure = std::get_if<VideoDecode::Failure>(&made)) {
            Decoded failed;
            failed.message = failure->description();
            failed.unsupported = failure->permanent;
            return failed;
        }
        auto& session = std::get<VideoDecode::Session>(made);
        vt_ = std::move(session.decoder);
        vtPath_ = session.path;
        vtKey_ = key;
        vtFormat_ = format;
    }
    const double began = uptime();
    int32_t status = 0;
    std::optional<plat::VideoFrame> frame;
    // A send error skips decoding; otherwise the end is signalled, the first frame kept and the
    // rest drained.
    if (auto error = vt_->send(sample)) status = error->status;
    if (status == 0) {
        vt_->sendEnd();
        frame = vt_->receive();
        while (vt_->receive()) {
        }
    }
    // Flushed on every path so a reused decoder starts clean.
    vt_->flush();
    std::optional<plat::VideoFrame> picture;
    if (frame) picture = plat::FrameImage::scale(*frame, width, height, plat::FrameImage::Format::nv12);
    if (!picture) {
        // After a failure the decoder is dropped, so the next grab builds a fresh one.
        vt_.reset();
        vtKey_.clear();
        Decoded failed;
        failed.message = "解码失败（" + std::to_string(status) + "）";
        return failed;
    }
    Decoded decoded;
    decoded.image = std::make_shared<const plat::VideoFrame>(std::move(*picture));
    decoded.path = vtPath_;
    decoded.decodeMs = int((uptime() - began) * 1000);
    return decoded;
}

void PreviewLoader::reportDecoded(const std::shared_ptr<Job>& job, Decoded decoded, int32_t interlace) {
    if (!decoded.image) {
        finish(job, decoded.message, decoded.unsupported);
        return;
    }
    job->result.image = std::move(decoded.image);
    job->result.path = decoded.path;
    const std::string pathText = decoded.path == VideoDecode::Path::hardware ? "硬解" : softwarePathText();
    finish(job,
           "截到 " + std::to_string(job->bytes / 1000) + " KB，" + (interlace == 1 ? "隔行" : "逐行") + "，" + pathText + " " +
               std::to_string(decoded.decodeMs) + " ms",
           false);
}

// An unknown id is ignored; a running transfer is stopped before the job is marked cancelled.
void PreviewLoader::cancelJob(uint64_t id) {
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    const auto job = found->second;
    if (job->transfer) stopTransfer(job);
    job->result.cancelled = true;
    finish(job, "已取消", false);
}

void PreviewLoader::finish(const std::shared_ptr<Job>& job, const std::string& message, bool unsupported) {
    const auto found = jobs_.find(job->id);
    // Only the first `finish` for the job currently registered under its id reports anything.
    if (found == jobs_.end() || found->second != job) return;
    jobs_.erase(found);
    if (job->udp || job->udpQueued || job->udpHolding) releaseUdp(job);
    if (job->connection) dropConnection(*job);
    if (job->transfer) {
        byTask_.erase(job->transfer);
        job->transfer = 0;
    }
    job->result.unsupported = unsupported;
    job->result.bytes = job->bytes;
    // Example: a message followed by the separator and "250 ms".
    job->result.summary = message + "，" + std::to_string(elapsedMs(*job)) + " ms";
    // The decoder goes with the job's end, on every path.
    job->grab.reset();
    // The callback is copied under the lock and called outside it, so it may call `setOnFinish`
    // itself.
    OnFinish callback;
    {
        std::lock_guard guard(finishLock_);
        callback = onFinish_;
    }
    if (callback) callback(job->id, std::move(job->result));
    // With no job left, the decoder is released on its own queue.
    if (jobs_.empty()) {
        decodeQueue_.async([weak = weak_from_this()] {
            if (auto loader = weak.lock()) loader->releaseDecoder();
        });
    }
}

void PreviewLoader::releaseDecoder() {
    // Clearing the key as well keeps `decoderKey` and reuse from matching a decoder that is gone.
    vt_.reset();
    vtKey_.clear();
}

}  // namespace ob
