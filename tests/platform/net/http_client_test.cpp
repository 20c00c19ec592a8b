#include "platform/exec/SerialQueue.h"
#include "test_hooks_required.h"
#include "platform/net/HttpClient.h"

#include "HttpPeers.h"
#include "PlatTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace ob::plat;
using nlohmann::json;

namespace {

// Records every delegate call; optional hooks decide the answers.
class Recorder : public HttpTaskDelegate {
public:
    explicit Recorder(SerialQueue& queue) : queue_(queue) {}

    std::function<bool(const HttpResponse&, HttpRequest&)> onRedirect;
    std::function<bool(const HttpResponse&)> onResponse;
    std::function<void(std::span<const uint8_t>)> onData;

    bool willRedirect(const HttpResponse& response, HttpRequest& next) override {
        note();
        std::lock_guard lock(mutex_);
        redirects.push_back(response);
        nextUrls.push_back(next.url);
        return onRedirect ? onRedirect(response, next) : true;
    }
    bool didReceiveResponse(const HttpResponse& r) override {
        note();
        {
            std::lock_guard lock(mutex_);
            response = r;
            ++responses;
        }
        return onResponse ? onResponse(r) : true;
    }
    void didReceiveData(std::span<const uint8_t> data) override {
        note();
        {
            std::lock_guard lock(mutex_);
            body.append(reinterpret_cast<const char*>(data.data()), data.size());
            ++chunks;
        }
        if (onData) onData(data);
    }
    void didComplete(std::optional<NetError> error) override {
        note();
        std::lock_guard lock(mutex_);
        completion = error;
        if (++completions == 1) done_.set_value();
    }

    bool waitDone(std::chrono::seconds timeout = std::chrono::seconds(15)) {
        return doneFuture_.wait_for(timeout) == std::future_status::ready;
    }
    NetErrorKind kind() {
        std::lock_guard lock(mutex_);
        return completion && *completion ? (*completion)->kind : NetErrorKind::other;
    }
    bool succeeded() {
        std::lock_guard lock(mutex_);
        return completion && !*completion;
    }

    std::mutex mutex_;
    std::vector<HttpResponse> redirects;
    std::vector<std::string> nextUrls;
    std::optional<HttpResponse> response;
    int responses = 0;
    std::string body;
    int chunks = 0;
    std::optional<std::optional<NetError>> completion;
    int completions = 0;
    std::atomic<bool> offQueue{false};
    std::atomic<int> calls{0};

private:
    void note() {
        ++calls;
        if (!queue_.isCurrent()) offQueue = true;
    }
    SerialQueue& queue_;
    std::promise<void> done_;
    std::future<void> doneFuture_ = done_.get_future();
};

// The task handle, handed from the test thread to callbacks on the queue.
class TaskSlot {
public:
    void set(HttpTask task) {
        std::lock_guard lock(mutex_);
        task_ = std::move(task);
        ready_.notify_all();
    }
    HttpTask get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return task_.valid(); });
        return task_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    HttpTask task_;
};

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char(i & 0xff);
    return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> run(HttpRequest request, HttpGroup* group = nullptr,
                                  const std::function<void(Recorder&)>& setup = {}) {
        auto recorder = std::make_shared<Recorder>(queue);
        if (setup) setup(*recorder);
        (group ? *group : this->group).start(std::move(request), recorder);
        EXPECT_TRUE(recorder->waitDone());
        EXPECT_FALSE(recorder->offQueue.load());
        return recorder;
    }
    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }
    const httppeers::Python& py() {
        auto* peer = httppeers::python();
        if (!peer) throw std::runtime_error("python peer did not start");
        return *peer;
    }
    const httppeers::Nginx& ngx() {
        auto* peer = httppeers::nginx();
        if (!peer) throw std::runtime_error("nginx did not start");
        return *peer;
    }
    void writeFile(const std::string& name, const std::string& content) {
        std::ofstream(ngx().www / name, std::ios::binary) << content;
    }

    SerialQueue queue{"orbeline.net"};
    HttpClient client{queue};
    HttpGroup group{client};
};

}  // namespace

TEST_F(HttpClientTest, StaticFileFromNginxArrivesWhole) {
    const std::string content = pattern(300000);
    writeFile("file.bin", content);
    auto r = run(get(ngx().url("/file.bin")));
    ASSERT_TRUE(r->succeeded());
    EXPECT_EQ(r->response->status, 200);
    EXPECT_EQ(r->response->expectedLength, 300000);
    EXPECT_EQ(r->response->url, ngx().url("/file.bin"));
    EXPECT_TRUE(r->body == content);
    EXPECT_EQ(r->responses, 1);
}

TEST_F(HttpClientTest, RangeNotModifiedAndMissingFromNginx) {
    writeFile("range.bin", pattern(5000));
    HttpRequest ranged = get(ngx().url("/range.bin"));
    ranged.range = ByteRange{1000, 1999};
    auto partial = run(ranged);
    ASSERT_TRUE(partial->succeeded());
    EXPECT_EQ(partial->response->status, 206);
    EXPECT_TRUE(partial->body == pattern(5000).substr(1000, 1000));

    auto first = run(get(ngx().url("/range.bin")));
    const std::string etag(*headerValue(first->response->headers, "ETag"));
    HttpRequest conditional = get(ngx().url("/range.bin"));
    conditional.headers.push_back({"If-None-Match", etag});
    auto unchanged = run(conditional);
    ASSERT_TRUE(unchanged->succeeded());  // a 304 passes through to the caller
    EXPECT_EQ(unchanged->response->status, 304);
    EXPECT_TRUE(unchanged->body.empty());

    auto missing = run(get(ngx().url("/nothing-here")));
    EXPECT_EQ(missing->response->status, 404);
    EXPECT_TRUE(missing->succeeded());
}

TEST_F(HttpClientTest, RefusingTheResponseCancels) {
    for (int status : {404, 503}) {
        auto r = run(get(py().url("/status/" + std::to_string(status))), nullptr,
                     [](Recorder& rec) { rec.onResponse = [](const HttpResponse& resp) { return resp.status < 300; }; });
        EXPECT_EQ(r->response->status, status);
        EXPECT_EQ(r->kind(), NetErrorKind::cancelled);
        EXPECT_TRUE(r->body.empty());
        EXPECT_EQ(r->completions, 1);
    }
}

TEST_F(HttpClientTest, CompressedBodiesArriveDecoded) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "channel " + std::to_string(i) + "\n";
    writeFile("list.txt", text);
    auto r = run(get(ngx().url("/list.txt")));
    ASSERT_TRUE(r->succeeded());
    EXPECT_EQ(headerValue(r->response->headers, "Content-Encoding"), "gzip");
    EXPECT_TRUE(r->body == text);
}

TEST_F(HttpClientTest, RedirectChainWithRelativeTargets) {
    auto r = run(get(py().url("/chain/a")));
    ASSERT_TRUE(r->succeeded());
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->nextUrls, (std::vector<std::string>{py().url("/chain/b"), py().url("/redirect/1"), py().url("/redirect/0")}));
    ASSERT_EQ(r->redirects.size(), 3u);
    EXPECT_EQ(r->redirects[0].status, 301);
    EXPECT_EQ(r->redirects[1].status, 307);
    EXPECT_EQ(r->redirects[2].status, 308);
    EXPECT_EQ(r->response->url, py().url("/redirect/0"));
}

TEST_F(HttpClientTest, ARedirectLoopStopsAfterTenHops) {
    auto r = run(get(py().url("/loop")));
    EXPECT_EQ(r->kind(), NetErrorKind::tooManyRedirects);
    EXPECT_EQ(r->redirects.size(), 10u);
    EXPECT_EQ(r->responses, 0);
}

TEST_F(HttpClientTest, TheDelegateMayRefuseOrRewriteAHop) {
    auto refused = run(get(py().url("/chain/a")), nullptr,
                       [](Recorder& rec) { rec.onRedirect = [](const HttpResponse&, HttpRequest&) { return false; }; });
    ASSERT_TRUE(refused->succeeded());
    EXPECT_EQ(refused->response->status, 301);
    EXPECT_EQ(refused->body, "moved");

    const std::string echo = py().url("/echo");
    auto rewritten = run(get(py().url("/loop")), nullptr, [&](Recorder& rec) {
        rec.onRedirect = [echo](const HttpResponse&, HttpRequest& next) {
            next.url = echo;
            next.headers.push_back({"X-Hop", "rewritten"});
            next.headers.push_back({"Bad Header", "dropped"});
            return true;
        };
    });
    ASSERT_TRUE(rewritten->succeeded());
    const json seen = json::parse(rewritten->body);
    EXPECT_EQ(seen["headers"]["x-hop"], "rewritten");
    EXPECT_FALSE(seen["headers"].contains("bad header"));

    auto toFtp = run(get(py().url("/loop")), nullptr, [](Recorder& rec) {
        rec.onRedirect = [](const HttpResponse&, HttpRequest& next) {
            next.url = "ftp://127.0.0.1/file";
            return true;
        };
    });
    EXPECT_EQ(toFtp->kind(), NetErrorKind::schemeRefused);
}

TEST_F(HttpClientTest, CrossOriginHopsDropCredentialsAndCallerHeaders) {
    auto withHeaders = [](std::string url) {
        HttpRequest request = get(std::move(url));
        request.headers = {{"User-Agent", "Orbeline/1.0"}, {"Cookie", "a=b"}, {"Authorization", "Basic eDp5"},
                           {"Referer", "http://list.example/"}, {"X-Token", "secret"}};
        return request;
    };
    // Same origin: everything is kept.
    auto same = run(withHeaders(py().url("/to?url=/echo")));
    json seen = json::parse(same->body);
    EXPECT_EQ(seen["headers"]["cookie"], "a=b");
    EXPECT_EQ(seen["headers"]["x-token"], "secret");
    // Another host name for the same server is another origin.
    const std::string foreign = "http://localhost:" + std::to_string(py().port) + "/echo";
    auto cross = run(withHeaders(py().url("/to?url=" + foreign)));
    ASSERT_TRUE(cross->succeeded());
    seen = json::parse(cross->body);
    EXPECT_EQ(seen["headers"]["user-agent"], "Orbeline/1.0");
    for (const char* gone : {"cookie", "authorization", "referer", "x-token"}) {
        EXPECT_FALSE(seen["headers"].contains(gone)) << gone;
    }
}

TEST_F(HttpClientTest, SchemesOutsideHttpAreRefusedOnEveryHop) {
    auto ftp = run(get(py().url("/to?url=ftp://127.0.0.1/x")));
    EXPECT_EQ(ftp->kind(), NetErrorKind::schemeRefused);
    auto file = run(get(py().url("/to?url=file:///etc/passwd")));
    EXPECT_EQ(file->kind(), NetErrorKind::schemeRefused);
    HttpRequest feed = get(py().url("/status/200"));
    feed.origin = UrlOrigin::updateFeed;
    EXPECT_EQ(run(feed)->kind(), NetErrorKind::schemeRefused);
    EXPECT_EQ(run(get("http://127.0.0.1/a b"))->kind(), NetErrorKind::badUrl);
    EXPECT_EQ(run(get("not a url"))->kind(), NetErrorKind::badUrl);
}

TEST_F(HttpClientTest, OffendingHeadersAreDroppedAndTheRequestGoesAhead) {
    HttpRequest request = get(py().url("/echo"));
    request.headers = {{"Host", "evil.example"}, {"Transfer-Encoding", "chunked"}, {"Proxy-Authorization", "x"},
                       {"X-Split", "a\r\nInjected: yes"}, {"Bad Name", "x"}, {"X-Tab", "a\tb"},
                       {"X-Long", std::string(8193, 'a')}, {"X-Max", std::string(8192, 'b')}, {"X-Empty", ""}};
    for (int i = 0; i < 70; ++i) request.headers.push_back({"X-N" + std::to_string(i), "v"});
    auto r = run(request);
    ASSERT_TRUE(r->succeeded());
    const json headers = json::parse(r->body)["headers"];
    EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(py().port));
    EXPECT_FALSE(headers.contains("injected"));
    EXPECT_FALSE(headers.contains("x-split"));
    EXPECT_FALSE(headers.contains("proxy-authorization"));
    EXPECT_FALSE(headers.contains("x-long"));
    EXPECT_EQ(headers["x-tab"], "a\tb");
    EXPECT_EQ(headers["x-max"].get<std::string>().size(), 8192u);
    EXPECT_EQ(headers["x-empty"], "");
    // Three good headers come first, so 61 of the numbered ones fill the 64.
    EXPECT_TRUE(headers.contains("x-n60"));
    EXPECT_FALSE(headers.contains("x-n61"));
}

TEST_F(HttpClientTest, NoCookiesAreKept) {
    auto r = run(get(py().url("/setcookie")));
    ASSERT_TRUE(r->succeeded());
    EXPECT_FALSE(json::parse(r->body)["headers"].contains("cookie"));
}

TEST_F(HttpClientTest, BodiesAtTheCapPassAndOneByteOverFails) {
    struct Case { std::string path; int64_t cap; bool ok; };
    const Case cases[] = {
        {"/bytes/65536", 65536, true},
        {"/bytes/65537", 65536, false},    // announced length over the cap
        {"/chunked/65536", 65536, true},
        {"/chunked/65537", 65536, false},  // running length over the cap
        {"/announce/100000000/10", 65536, false},
    };
    for (const Case& c : cases) {
        HttpRequest request = get(py().url(c.path));
        request.maxLength = c.cap;
        auto r = run(request);
        if (c.ok) {
            EXPECT_TRUE(r->succeeded()) << c.path;
            EXPECT_EQ(int64_t(r->body.size()), c.cap) << c.path;
        } else {
            EXPECT_EQ(r->kind(), NetErrorKind::tooLarge) << c.path;
            EXPECT_LE(int64_t(r->body.size()), c.cap) << c.path;
        }
    }
}

TEST_F(HttpClientTest, IdleAndTotalTimeouts) {
    HttpRequest stalled = get(py().url("/stall"));
    stalled.idleTimeout = 0.3;
    auto idle = run(stalled);
    EXPECT_EQ(idle->kind(), NetErrorKind::timedOut);
    EXPECT_EQ(idle->body.size(), 100u);

    HttpRequest slow = get(py().url("/slow/50/50"));
    slow.totalTimeout = 0.4;
    auto total = run(slow);
    EXPECT_EQ(total->kind(), NetErrorKind::timedOut);
    EXPECT_GT(total->body.size(), 0u);

    HttpRequest steady = get(py().url("/slow/5/100"));
    steady.idleTimeout = 0.5;  // each chunk restarts the idle wait
    EXPECT_TRUE(run(steady)->succeeded());
}

TEST_F(HttpClientTest, ResetAndRefusedPeers) {
    auto reset = run(get(py().url("/reset")));
    EXPECT_EQ(reset->kind(), NetErrorKind::connectionLost);
    auto truncated = run(get(py().url("/announce/5000/10")));
    EXPECT_EQ(truncated->kind(), NetErrorKind::connectionLost);
    // A port nothing listens on: bound but never listening, so nobody else can take it meanwhile.
    int fd = -1;
    const int port = httppeers::bindLoopbackPort(&fd);
    auto refused = run(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    close(fd);
    EXPECT_EQ(refused->kind(), NetErrorKind::refused);
}

TEST_F(HttpClientTest, SuspendedTaskReceivesNothingAndNeverTimesOut) {
    const std::string content = pattern(4 << 20);
    writeFile("big.bin", content);
    HttpRequest request = get(ngx().url("/big.bin"));
    request.idleTimeout = 0.2;
    TaskSlot task;
    std::atomic<size_t> atSuspend{0}, atResume{0};
    auto recorder = std::make_shared<Recorder>(queue);
    std::atomic<bool> suspended{false};
    recorder->onData = [&](std::span<const uint8_t>) {
        if (suspended.exchange(true)) return;
        task.get().suspend();
        atSuspend = recorder->body.size();
        // Held for longer than the idle time-out, then let go.
        queue.after(0.6, [&] {
            atResume = recorder->body.size();
            task.get().resume();
        });
    };
    task.set(group.start(request, recorder));
    ASSERT_TRUE(recorder->waitDone());
    ASSERT_TRUE(recorder->succeeded());
    EXPECT_EQ(atSuspend.load(), atResume.load());
    EXPECT_TRUE(recorder->body == content);
}

TEST_F(HttpClientTest, CancelCompletesOnceAsCancelled) {
    TaskSlot task;
    auto recorder = std::make_shared<Recorder>(queue);
    std::atomic<int> chunksAfterCancel{0};
    std::atomic<bool> cancelled{false};
    recorder->onData = [&](std::span<const uint8_t>) {
        if (cancelled.exchange(true)) ++chunksAfterCancel;
        else task.get().cancel();
    };
    task.set(group.start(get(py().url("/slow/100/5")), recorder));
    ASSERT_TRUE(recorder->waitDone());
    EXPECT_EQ(recorder->kind(), NetErrorKind::cancelled);
    queue.sync([] {});
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_EQ(chunksAfterCancel.load(), 0);
}

TEST_F(HttpClientTest, NoDelegateCallBeginsAfterInvalidateAndCancel) {
    auto session = std::make_unique<HttpGroup>(client);
    std::atomic<bool> invalidated{false};
    std::atomic<int> lateCalls{0};
    std::vector<std::shared_ptr<Recorder>> recorders;
    for (int i = 0; i < 4; ++i) {
        auto recorder = std::make_shared<Recorder>(queue);
        recorder->onData = [&](std::span<const uint8_t>) {
            if (invalidated) ++lateCalls;
        };
        session->start(get(py().url("/slow/200/2")), recorder);
        recorders.push_back(recorder);
    }
    ASSERT_TRUE(plattest::waitFor([&] { return recorders[0]->calls.load() > 3; }));
    session->invalidateAndCancel();
    invalidated = true;
    const int callsAtInvalidate = recorders[0]->calls.load();
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(recorders[0]->calls.load(), callsAtInvalidate);
    for (auto& recorder : recorders) EXPECT_EQ(recorder->completions, 0);
    // Starting on an invalidated group does nothing at all.
    auto late = std::make_shared<Recorder>(queue);
    session->start(get(py().url("/status/200")), late);
    queue.sync([] {});
    EXPECT_EQ(late->calls.load(), 0);
}

TEST_F(HttpClientTest, PerHostLimitHoldsTasksBack) {
    HttpGroup limited(client, 2);
    std::atomic<int> running{0}, most{0};
    std::vector<std::shared_ptr<Recorder>> recorders;
    for (int i = 0; i < 5; ++i) {
        auto recorder = std::make_shared<Recorder>(queue);
        recorder->onResponse = [&](const HttpResponse&) {
            most = std::max(most.load(), ++running);
            return true;
        };
        recorders.push_back(recorder);
    }
    // Counting down happens on completion, which the recorder reports after its own bookkeeping.
    struct Counting : Recorder {
        using Recorder::Recorder;
        std::atomic<int>* running = nullptr;
        void didComplete(std::optional<NetError> error) override {
            --*running;
            Recorder::didComplete(error);
        }
    };
    std::vector<std::shared_ptr<Counting>> tasks;
    for (int i = 0; i < 5; ++i) {
        auto task = std::make_shared<Counting>(queue);
        task->running = &running;
        task->onResponse = recorders[size_t(i)]->onResponse;
        limited.start(get(py().url("/slow/4/30")), task);
        tasks.push_back(task);
    }
    for (auto& task : tasks) ASSERT_TRUE(task->waitDone());
    for (auto& task : tasks) EXPECT_TRUE(task->succeeded());
    EXPECT_EQ(most.load(), 2);
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheTestAuthority) {
    ORBELINE_REQUIRE_TEST_HOOKS(testsupport::kTestAuthorityUnread);
    writeFile("secure.bin", "over tls");
    {
        plattest::ScopedEnv ca("OB_TEST_CA", ngx().caPem.string());
        auto ok = run(get(ngx().tlsUrl("localhost", "/secure.bin")));
        ASSERT_TRUE(ok->succeeded());
        EXPECT_EQ(ok->body, "over tls");
        // The certificate names localhost only.
        EXPECT_EQ(run(get(ngx().tlsUrl("127.0.0.1", "/secure.bin")))->kind(), NetErrorKind::tls);
    }
    plattest::ScopedEnv none("OB_TEST_CA", std::nullopt);
    EXPECT_EQ(run(get(ngx().tlsUrl("localhost", "/secure.bin")))->kind(), NetErrorKind::tls);
}

TEST_F(HttpClientTest, PostSendsItsBodyAndA303TurnsIntoGet) {
    HttpRequest post = get(py().url("/echo"));
    post.method = "POST";
    const std::string text = "payload=1";
    post.body.assign(text.begin(), text.end());
    auto r = run(post);
    json seen = json::parse(r->body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["body"], "payload=1");
    post.url = py().url("/to?code=303&url=/echo");
    seen = json::parse(run(post)->body);
    EXPECT_EQ(seen["method"], "GET");
}
