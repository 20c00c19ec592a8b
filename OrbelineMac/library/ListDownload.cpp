#include "library/ListDownload.h"

#include "bridge/NetErrorText.h"
#include "library/BodyFile.h"
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "platform/crypto/Sha256.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/UrlPolicy.h"
#include "platform/store/PrivateDir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace ob {

namespace {

constexpr const char* kTooLarge = "文件超过 256 MB，不是有效列表";

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

plat::HeaderList toPlatform(const std::vector<ChannelHeader>& headers) {
    plat::HeaderList out;
    for (const auto& h : headers) out.push_back({h.name, h.value});
    return out;
}

std::vector<ChannelHeader> fromPlatform(const plat::HeaderList& headers) {
    std::vector<ChannelHeader> out;
    for (const auto& h : headers) out.push_back({h.name, h.value});
    return out;
}

// The header rule of an address (when rules are installed), set over what a request carries.
void applyRule(HostRewrite::Request& request, const std::string& address) {
    auto rule = HostHeaders::lookup(address);
    if (!rule) return;
    if (rule->ua && !rule->ua->empty()) request.setField("User-Agent", *rule->ua);
    if (rule->referer && !rule->referer->empty()) request.setField("Referer", *rule->referer);
    for (const auto& h : rule->headers) request.setField(h.name, h.value);
}

std::string digestText(const std::array<uint8_t, 32>& digest) { return std::string(digest.begin(), digest.end()); }

// The body of one HTTP transfer, streamed into a private file and hashed as it is written (on
// the body file's own thread, so receiving goes on meanwhile). Its calls arrive on the client's
// queue, one at a time.
class CappedDownload final : public plat::HttpTaskDelegate {
public:
    struct Result {
        std::optional<plat::HttpResponse> response;
        std::optional<plat::NetError> error;
        std::optional<std::string> loop;  // the rewrite loop that stopped a redirect
        bool writeFailed = false;
        std::optional<std::filesystem::path> file;
        std::string digest;
    };

    CappedDownload(const std::filesystem::path& tempDir, std::shared_ptr<HostRewrite::Redirects> redirects,
                   std::function<void(Result)> finished)
        : tempDir_(tempDir), redirects_(std::move(redirects)), finished_(std::move(finished)) {}

    bool willRedirect(const plat::HttpResponse& response, plat::HttpRequest& next) override {
        if (!redirects_) return true;
        HostRewrite::Request proposed{next.url, fromPlatform(next.headers)};
        std::optional<std::string> location;
        if (auto value = plat::headerValue(response.headers, "Location")) location = std::string(*value);
        auto followed = redirects_->willRedirect(proposed, location);
        if (!followed) {
            loop_ = redirects_->loop ? redirects_->loop->message : std::string();
            return false;
        }
        next.url = followed->url;
        next.headers = toPlatform(followed->headers);
        return true;
    }

    bool didReceiveResponse(const plat::HttpResponse& response) override {
        response_ = response;
        return !loop_;
    }

    void didReceiveData(std::span<const uint8_t> chunk) override {
        if (writeFailed_) return;
        if (!body_ && !open()) return;
        if (body_->failed()) {
            writeFailed_ = true;
            return;
        }
        body_->append(chunk);
    }

    void didComplete(std::optional<plat::NetError> error) override {
        Result result;
        result.response = response_;
        result.error = error;
        result.loop = loop_;
        result.writeFailed = writeFailed_;
        if (!error && !writeFailed_ && !loop_ && !body_) open();  // an empty body is an empty file
        std::optional<std::array<uint8_t, 32>> digest;
        if (body_ && !error && !writeFailed_ && !loop_) {
            digest = body_->finish();
            if (!digest) writeFailed_ = result.writeFailed = true;
        }
        body_.reset();
        const bool ok = !error && !writeFailed_ && !loop_ && !path_.empty();
        if (ok) {
            result.file = path_;
            result.digest = digestText(*digest);
        } else if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
        if (!ok && !error && !loop_) result.writeFailed = true;
        auto finished = std::move(finished_);
        if (finished) finished(std::move(result));
    }

private:
    bool open() {
        auto dir = plat::PrivateDir::open(tempDir_, true);
        std::string name;
        if (dir) {
            auto fd = dir->createFile("", &name);
            if (fd) {
                body_ = std::make_unique<BodyFile>(std::move(*fd));
                path_ = tempDir_ / name;
                return true;
            }
        }
        writeFailed_ = true;
        return false;
    }

    std::filesystem::path tempDir_;
    std::shared_ptr<HostRewrite::Redirects> redirects_;
    std::function<void(Result)> finished_;
    std::optional<plat::HttpResponse> response_;
    std::optional<std::string> loop_;
    std::unique_ptr<BodyFile> body_;
    std::filesystem::path path_;
    bool writeFailed_ = false;
};

void removeFile(const std::optional<std::filesystem::path>& file) {
    std::error_code ignored;
    if (file) std::filesystem::remove(*file, ignored);
}

}  // namespace

std::string trimSpacesAndTabs(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return std::string(text.substr(first, last - first));
}

std::string sha256OfFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    plat::UniqueFd owned(fd);
    plat::Sha256 hasher;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    }
    return digestText(hasher.finish());
}

CoreError ListDownloads::netErrorText(const plat::NetError& error) {
    // Too much data is a list that is no list; every other failure reads as it does anywhere.
    if (error.kind == plat::NetErrorKind::tooLarge) return CoreError{kTooLarge};
    return CoreError{ob::netErrorText(error)};
}

ListDownloads::ListDownloads(Config config)
    : config_(std::move(config)), group_(std::make_unique<plat::HttpGroup>(*config_.http)),
      alive_(std::make_shared<bool>(true)) {}

ListDownloads::~ListDownloads() {
    *alive_ = false;
    group_->invalidateAndCancel();
}

std::optional<std::filesystem::path> ListDownloads::newTempFile(std::string_view prefix) const {
    auto dir = plat::PrivateDir::open(config_.tempDir, true);
    if (!dir) return std::nullopt;
    std::string name;
    if (!dir->createFile(prefix, &name)) return std::nullopt;
    return config_.tempDir / name;
}

Transfer ListDownloads::start(DownloadRequest request, std::function<void(Outcome<Download>)> done) {
    const std::string address = trimSpacesAndTabs(request.address);
    if (startsWithCaseless(address, "smb://")) {
        // Shares are reached only through addresses the user typed.
        if (!plat::schemeAllowed(request.origin, "smb")) {
            done({std::nullopt, CoreError{"地址无效"}});
            return {};
        }
        return startSmb(address, std::move(request), std::move(done));
    }
    const auto scheme = plat::urlScheme(address);
    if (!scheme || !plat::parseUrl(address) || plat::hasForbiddenUrlCharacters(address) ||
        !plat::httpSchemeAllowed(request.origin, *scheme)) {
        done({std::nullopt, CoreError{"地址无效"}});
        return {};
    }

    HostRewrite::Request first{address, {}};
    auto rule = HostHeaders::lookup(address);
    std::string ua = rule && rule->ua && !rule->ua->empty() ? *rule->ua : request.userAgent;
    if (ua.empty()) ua = "Orbeline";
    const std::string referer = rule && rule->referer && !rule->referer->empty() ? *rule->referer : request.referer;
    first.setField("User-Agent", ua);
    if (!referer.empty()) first.setField("Referer", referer);
    for (const auto& h : request.headers) first.setField(h.name, h.value);
    if (rule)
        for (const auto& h : rule->headers) first.setField(h.name, h.value);
    if (request.conditional && request.stamp) {
        if (!request.stamp->etag.empty()) first.setField("If-None-Match", request.stamp->etag);
        if (!request.stamp->modified.empty()) first.setField("If-Modified-Since", request.stamp->modified);
    } else if (!request.conditional) {
        first.setField("Cache-Control", "no-cache");
    }
    HostRewrite::Prepared prepared;
    try {
        prepared = HostRewrite::request(std::move(first), [](const std::string& from, HostRewrite::Request& next) {
            applyRule(next, from);
        });
    } catch (const HostRewrite::Loop& loop) {
        done({std::nullopt, CoreError{loop.message}});
        return {};
    }

    plat::HttpRequest http;
    http.url = prepared.request.url;
    http.headers = toPlatform(prepared.request.headers);
    http.connectTimeout = request.idleTimeout;
    http.idleTimeout = request.idleTimeout;
    http.origin = request.origin;
    http.maxLength = request.maxBytes;

    auto stamp = request.stamp;
    const bool conditional = request.conditional;
    auto finish = [done = std::move(done), stamp, conditional](CappedDownload::Result result) {
        if (result.loop) return done({std::nullopt, CoreError{*result.loop}});
        if (result.error) return done({std::nullopt, netErrorText(*result.error)});
        if (result.writeFailed) return done({std::nullopt, CoreError{"无法写入临时文件"}});
        if (!result.response) {
            removeFile(result.file);
            return done({std::nullopt, CoreError{"服务器无响应"}});
        }
        const int status = result.response->status;
        if (conditional && stamp && status == 304) {
            removeFile(result.file);
            return done({Download{std::nullopt, stamp}, std::nullopt});
        }
        if (status < 200 || status > 299) {
            removeFile(result.file);
            return done({std::nullopt, CoreError{"服务器返回 " + std::to_string(status)}});
        }
        Stamp fresh;
        if (auto etag = plat::headerValue(result.response->headers, "ETag")) fresh.etag = *etag;
        if (auto modified = plat::headerValue(result.response->headers, "Last-Modified")) fresh.modified = *modified;
        fresh.hash = result.digest;
        if (stamp && stamp->hash == fresh.hash) {
            removeFile(result.file);
            return done({Download{std::nullopt, fresh}, std::nullopt});
        }
        done({Download{result.file, fresh}, std::nullopt});
    };
    auto delegate = std::make_shared<CappedDownload>(
        config_.tempDir, prepared.redirects, [finish = std::move(finish), alive = alive_](CappedDownload::Result result) {
            plat::MainQueue::post([finish, alive, result = std::move(result)]() mutable {
                if (!*alive) {
                    removeFile(result.file);
                    return;
                }
                finish(std::move(result));
            });
        });
    plat::HttpTask task = group_->start(std::move(http), delegate);
    return Transfer([task]() mutable { task.cancel(); });
}

Transfer ListDownloads::startSmb(const std::string& address, DownloadRequest request,
                                 std::function<void(Outcome<Download>)> done) {
    auto destination = newTempFile("dl-");
    if (!destination) {
        done({std::nullopt, CoreError{"无法写入临时文件"}});
        return {};
    }
    const std::optional<Stamp> stamp = request.stamp;
    const std::string sent = request.conditional && stamp ? stamp->modified : std::string();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    config_.worker->async([smb = config_.smb, address, destination = *destination, sent, stamp, done = std::move(done),
                           alive = alive_, cancelled]() mutable {
        Outcome<Download> outcome;
        auto copied = smb ? smb(address, destination, sent) : Outcome<SmbCopy>{std::nullopt, CoreError{"地址无效"}};
        std::error_code ignored;
        if (copied.error) {
            std::filesystem::remove(destination, ignored);
            outcome.error = copied.error;
        } else if (copied.value->same && stamp) {
            std::filesystem::remove(destination, ignored);
            outcome.value = Download{std::nullopt, stamp};
        } else {
            Stamp fresh{"", copied.value->stamp, sha256OfFile(destination)};
            if (stamp && stamp->hash == fresh.hash) {
                std::filesystem::remove(destination, ignored);
                outcome.value = Download{std::nullopt, fresh};
            } else {
                outcome.value = Download{destination, fresh};
            }
        }
        plat::MainQueue::post([done = std::move(done), outcome = std::move(outcome), alive, cancelled]() mutable {
            if (!*alive || *cancelled) {
                if (outcome.value) removeFile(outcome.value->file);
                if (*alive) done({std::nullopt, CoreError{"已取消"}});
                return;
            }
            done(std::move(outcome));
        });
    });
    return Transfer([cancelled] { *cancelled = true; });
}

}  // namespace ob
