// Host rewrites and header rules: the pure steps, and a redirect chain followed by a real HTTP
// client against a local server that answers 301/302/307 and records the request headers.
#include "bridge/HostHeaders.h"
#include "library/HostRewrite.h"
#include "bridge/RuleFile.h"

#include "AppTestSupport.h"

#include <curl/curl.h>
#include <orbeline/ffi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace ob;

namespace {

// Answers each path from a table: a status with a Location, or 200 "ok". Records the headers
// of every request it reads.
class RedirectServer {
public:
    // Default answer for any path without a route is 200 with no Location.
    struct Answer {
        int status = 200;
        std::string location;
    };

    // The port is left at zero so the kernel picks a free loopback port, which getsockname reads
    // back. The serving thread starts only after port_ is set.
    RedirectServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ is set before the listener is shut down, so the blocked accept fails and serve
    // returns; only then can join finish.
    ~RedirectServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Routes may change while the thread serves, hence the lock. A second route for the same path
    // replaces the first.
    void route(const std::string& path, Answer answer) {
        std::lock_guard guard(lock_);
        routes_[path] = std::move(answer);
    }
    // Header blocks of the requests in order, each starting with the request line.
    std::vector<std::string> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // Handles one request per connection. It reads until the blank line that ends the headers,
    // takes the path between the first two spaces, and records the head. The reply closes the
    // connection and carries a two-byte body.
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept fails once the destructor shuts the listener, which ends the loop.
            if (client < 0) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                // A closed or failing connection stops reading, and the head so far is used as is.
                if (got <= 0) break;
                head.append(buffer, static_cast<size_t>(got));
            }
            // For "GET /next HTTP/1.1" the path is "/next".
            const size_t pathStart = head.find(' ') + 1;
            const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
            Answer answer;
            {
                std::lock_guard guard(lock_);
                // The head is kept without its terminating blank line.
                requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
                if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
            }
            // The reason phrase is a fixed "X"; only the numeric status matters to the client.
            std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
            if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
            reply += "Content-Length: 2\r\n\r\nok";
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::map<std::string, Answer> routes_;
    std::vector<std::string> requests_;
};

// What a list download does: the first request through HostRewrite::request, every redirect
// through the Redirects object, header rules by the hop's address before rewriting.
struct Outcome {
    // status is the last HTTP status seen; loop holds the loop message and stays empty when no
    // loop was found.
    int status = 0;
    std::string loop;
};

// Header rules come from the address before rewriting, and HostRewrite::request rewrites the first
// request, possibly returning a Redirects object. Up to ten hops are then run with curl, each 3xx
// going through willRedirect. The download stops on a non-redirect status, a missing redirect URL,
// or a loop.
Outcome download(const std::string& address) {
    HostRewrite::Request first{address, {{"User-Agent", "Orbeline"}}};
    // Applies the header rule found for an address to a request: ua and referer only when present
    // and non-empty, then every extra header, each through setField.
    auto setLookup = [](const std::string& from, HostRewrite::Request& next) {
        if (auto rule = HostHeaders::lookup(from)) {
            if (rule->ua && !rule->ua->empty()) next.setField("User-Agent", *rule->ua);
            if (rule->referer && !rule->referer->empty()) next.setField("Referer", *rule->referer);
            for (const auto& header : rule->headers) next.setField(header.name, header.value);
        }
    };
    // The first request gets the rules of its own address before request() may rewrite it.
    setLookup(address, first);
    auto prepared = HostRewrite::request(first, setLookup);
    HostRewrite::Request current = prepared.request;
    Outcome outcome;
    // If every one of the ten hops redirects, the outcome holds the last status and no loop
    // message.
    for (int hop = 0; hop < 10; ++hop) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        for (const auto& header : current.headers) headers = curl_slist_append(headers, (header.name + ": " + header.value).c_str());
        std::string location;
        bool hasLocation = false;
        // curl calls this for each response header line. A Location line has its value kept, with
        // leading spaces and the trailing CR/LF trimmed, and hasLocation set, so willRedirect sees
        // the raw value, e.g. "next", next to curl's resolved URL. Returning the full size tells
        // curl the line was taken.
        auto onHeader = +[](char* data, size_t size, size_t count, void* context) -> size_t {
            auto* found = static_cast<std::pair<std::string*, bool*>*>(context);
            std::string line(data, size * count);
            if (line.size() > 9 && strncasecmp(line.c_str(), "Location:", 9) == 0) {
                *found->first = line.substr(9);
                found->first->erase(0, found->first->find_first_not_of(' '));
                found->first->erase(found->first->find_last_not_of("\r\n") + 1);
                *found->second = true;
            }
            return size * count;
        };
        std::pair<std::string*, bool*> context{&location, &hasLocation};
        curl_easy_setopt(curl, CURLOPT_URL, current.url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
        // The body is thrown away, but reporting every byte as taken keeps the transfer going.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        // Test names like a.test resolve to the local server.
        const std::string resolveLine = "a.test:80:127.0.0.1";
        curl_slist* resolve = curl_slist_append(nullptr, resolveLine.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* proposed = nullptr;
        // Redirects are not followed by curl here. CURLINFO_REDIRECT_URL gives the absolute URL it
        // would go to, with a relative Location already resolved against the current URL.
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &proposed);
        const std::string proposedUrl = proposed ? proposed : "";
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_easy_cleanup(curl);
        outcome.status = static_cast<int>(status);
        // Any status outside 300–399, or a 3xx with no redirect URL, ends the download.
        if (status < 300 || status >= 400 || proposedUrl.empty()) return outcome;
        HostRewrite::Request proposedRequest{proposedUrl, current.headers};
        // With no Redirects object, the proposed URL is requested as is with the same headers.
        if (!prepared.redirects) {
            current = proposedRequest;
            continue;
        }
        // willRedirect gets curl's absolute URL and the raw Location when one was seen. An empty
        // result means a loop, whose message is read from redirects->loop.
        auto next = prepared.redirects->willRedirect(proposedRequest, hasLocation ? std::optional(location) : std::nullopt);
        if (!next) {
            outcome.loop = prepared.redirects->loop->message;
            return outcome;
        }
        current = *next;
    }
    return outcome;
}

// Once per suite, XDG_DATA_HOME points at a fresh scratch directory so rule files are kept there,
// and curl is set up globally. Each test then starts by saving both rule files empty.
class HostRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto home = ob::test::scratch("host_rewrite_xdg");
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void SetUp() override {
        RuleFile::headers().save("");
        RuleFile::rewrite().save("");
    }
};

// host keeps the port and the original case. It drops the scheme, everything up to the last "@",
// and the path, query and fragment. An address without a scheme still yields its host, and an
// empty address yields an empty host.
TEST(HostHeadersHost, Table) {
    struct Case {
        const char* address;
        const char* host;
    } cases[] = {
        {"", ""},
        {"http://user:pw@Mixed.Example:8080/path?q", "Mixed.Example:8080"},
        {"example.test/path", "example.test"},
        {"example.test?x", "example.test"},
        {"rtsp://a@b@c.test#f", "c.test"},
        {"http://h.test", "h.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostHeaders::host(c.address), c.host) << c.address;
}

// With empty rule files, apply returns the address unchanged but still records one hop. request()
// passes the address through with no Redirects object, and lookup finds no rule.
TEST_F(HostRules, NoRuleFilesLeaveRequestsAlone) {
    HostRewrite::Trail trail;
    EXPECT_EQ(HostRewrite::apply("http://a.test/x", trail), "http://a.test/x");
    ASSERT_EQ(trail.hops.size(), 1u);
    EXPECT_EQ(trail.hops[0].to, "http://a.test/x");
    EXPECT_FALSE(trail.hit);
    auto prepared = HostRewrite::request({"http://a.test/x", {}}, [](const std::string&, HostRewrite::Request&) {});
    EXPECT_EQ(prepared.request.url, "http://a.test/x");
    EXPECT_FALSE(prepared.redirects);
    EXPECT_FALSE(HostHeaders::lookup("http://a.test/x"));
}

// Applying the same address twice to one trail throws Loop, naming the host once per hop. The
// message has no second line, unlike the loops reported after rewrites below.
TEST_F(HostRules, UnchangedHopsLoopWithTheHostAlone) {
    HostRewrite::Trail trail;
    HostRewrite::apply("http://a.test/x", trail);
    try {
        HostRewrite::apply("http://a.test/x", trail);
        FAIL();
    } catch (const HostRewrite::Loop& loop) {
        EXPECT_EQ(loop.message, "跳转出现循环：a.test → a.test");
    }
}

// a.test is rewritten to the local server, which redirects /list to itself. The message lists
// a.test and then the server address twice.
TEST_F(HostRules, RewrittenChainToItsOwnTargetLoops) {
    RedirectServer server;
    const std::string b = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(RuleFile::rewrite().save("a.test " + b + "\n")["rules"], 1);
    // B answers with an absolute Location pointing at the same address again.
    server.route("/list", {301, "http://" + b + "/list"});
    auto outcome = download("http://a.test/list");
    EXPECT_EQ(outcome.loop, "跳转出现循环：a.test → " + b + " → " + b + "\n请检查自定义跳转");
}

// a.test is rewritten to the server. a.test has a ua rule, and the server's own address has an
// X-Target rule. The cases redirect /start to /next with a root-relative, an absolute and a bare
// relative Location.
TEST_F(HostRules, RedirectsAreRewrittenAndCarryTheHopsHeaderRule) {
    RedirectServer server;
    const std::string b = "127.0.0.1:" + std::to_string(server.port());
    RuleFile::rewrite().save("a.test " + b + "\n");
    RuleFile::headers().save("a.test ua=RuleAgent\n" + b + " X-Target: yes\n");
    struct Case {
        int status;
        std::string location;
    } cases[] = {{301, "/next"}, {302, "http://a.test/next"}, {307, "next"}};
    for (const auto& c : cases) {
        server.route("/start", {c.status, c.location});
        server.route("/next", {200, ""});
        // Each case must add exactly two requests, /start and /next, both reaching the server.
        const size_t before = server.requests().size();
        auto outcome = download("http://a.test/start");
        EXPECT_EQ(outcome.status, 200) << c.status;
        EXPECT_TRUE(outcome.loop.empty());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2) << c.status;
        // The relative target resolves against a.test (the list's host) and is rewritten again.
        EXPECT_TRUE(requests.back().starts_with("GET /next ")) << requests.back();
        // Header rules are chosen by the address before rewriting: a.test's, never the target's.
        EXPECT_NE(requests.back().find("User-Agent: RuleAgent"), std::string::npos) << requests.back();
        // The X-Target rule of the rewritten target address never reaches the request.
        EXPECT_EQ(requests.back().find("X-Target"), std::string::npos);
    }
}

// /one redirects to /two, then back to a.test/one, which rewrites to the server again. The message
// lists three a.test/server pairs, yet the server sees only two requests, so the loop is caught
// before /one is asked for twice.
TEST_F(HostRules, LoopBackToAnEarlierAddress) {
    RedirectServer server;
    const std::string b = "127.0.0.1:" + std::to_string(server.port());
    RuleFile::rewrite().save("a.test " + b + "\n");
    server.route("/one", {302, "/two"});
    server.route("/two", {307, "http://a.test/one"});
    auto outcome = download("http://a.test/one");
    EXPECT_EQ(outcome.loop, "跳转出现循环：a.test → " + b + " → a.test → " + b + " → a.test → " + b +
                                "\n请检查自定义跳转");
    // Only /one and /two reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A target with a port replaces both host and port while the path is kept. onHit gets "from → to"
// once and trail.hit is set.
TEST_F(HostRules, OnHitNamesBothHosts) {
    RuleFile::rewrite().save("a.test b.test:81\n");
    HostRewrite::Trail trail;
    std::vector<std::string> hits;
    trail.onHit = [&](const std::string& hosts) { hits.push_back(hosts); };
    EXPECT_EQ(HostRewrite::apply("http://a.test/x", trail), "http://b.test:81/x");
    EXPECT_TRUE(trail.hit);
    EXPECT_EQ(hits, std::vector<std::string>{"a.test → b.test:81"});
}

// Rule lines for the same host add up. The callback receives only rule fields that the channel
// does not set itself. An own "x-key" header suppresses X-Key whatever its case, while an own
// "user-agent" header leaves the rule's User-Agent in place. An own agent suppresses it, and a
// channel whose rule is h.test gets nothing.
TEST_F(HostRules, HeaderRulesYieldToTheChannelsOwnOptions) {
    RuleFile::headers().save("h.test ua=RuleUA\nh.test referer=http://r.test/\nh.test X-Key: rule\nh.test X-Other: rule\n");
    struct Case {
        const char* name;
        std::optional<ChannelOptions> opts;
        std::string rule;
        std::vector<Channel::Header> expected;
    } cases[] = {
        {"no options", std::nullopt, "",
         {{"User-Agent", "RuleUA"}, {"Referer", "http://r.test/"}, {"X-Key", "rule"}, {"X-Other", "rule"}}},
        {"own header", ChannelOptions{"", "", {{"x-key", "own"}, {"user-agent", "h"}}, {}}, "",
         {{"User-Agent", "RuleUA"}, {"Referer", "http://r.test/"}, {"X-Other", "rule"}}},
        {"own agent", ChannelOptions{"Mine", "", {}, {}}, "",
         {{"Referer", "http://r.test/"}, {"X-Key", "rule"}, {"X-Other", "rule"}}},
        {"rule merged by the list", std::nullopt, "h.test", {}},
    };
    for (const auto& c : cases) {
        Channel channel;
        channel.url = "http://h.test/live";
        channel.opts = c.opts;
        channel.rule = c.rule;
        HostRewrite::Request request;
        // The channel's own values never show up in the callback; only the rule's fields do.
        HostHeaders::apply([&](const std::string& n, const std::string& v) { request.setField(n, v); }, channel.url, channel);
        EXPECT_EQ(request.headers, c.expected) << c.name;
    }
}

// Cached rules are keyed by host regardless of case and by rules version. A rule installed
// straight into the core is not seen for C.test under the same version. Saving the file gives a
// new active version, and the next lookup reads "three".
TEST_F(HostRules, CacheIsSharedPerHostAndClearedBySave) {
    RuleFile::headers().save("c.test ua=one\n");
    const auto version = *RuleFile::headers().activeVersion();
    EXPECT_EQ(HostHeaders::cachedRule("http://c.test/a", version)->ua, "one");
    // The core's rules change behind the cache's back: the same host answers from the cache.
    ffi_free_string(ffi_host_rules_install("c.test ua=two\n"));
    EXPECT_EQ(HostHeaders::cachedRule("http://C.test/b", version)->ua, "one");
    RuleFile::headers().save("c.test ua=three\n");
    EXPECT_EQ(HostHeaders::cachedRule("http://c.test/a", *RuleFile::headers().activeVersion())->ua, "three");
}

// One more rule than cacheCapacity is saved, and capacity hosts fill the cache. The extra host is
// still answered, with "x", but not stored.
TEST_F(HostRules, FullCacheSendsNewHostsToTheCore) {
    std::string text;
    for (size_t i = 0; i <= HostHeaders::cacheCapacity; ++i) text += "h" + std::to_string(i) + ".test ua=x\n";
    RuleFile::headers().save(text);
    const auto version = *RuleFile::headers().activeVersion();
    for (size_t i = 0; i < HostHeaders::cacheCapacity; ++i) HostHeaders::cachedRule("http://h" + std::to_string(i) + ".test/", version);
    const std::string last = "http://h" + std::to_string(HostHeaders::cacheCapacity) + ".test/";
    EXPECT_EQ(HostHeaders::cachedRule(last, version)->ua, "x");
    ffi_free_string(ffi_host_rules_install(""));
    // With the core's rules cleared, the uncached host finds nothing, while the cached ones would
    // still answer.
    EXPECT_FALSE(HostHeaders::cachedRule(last, version));  // not cached: asked the core again
}

}  // namespace
