/*
 * Fetches a notice document from the update host at most once per kRecheckSeconds, keeping its
 * body and ETag in Defaults. The notice is offered only while its id is unshown and now falls in
 * its time window. run waits startDelaySeconds and calls fetchIfDue. fetchIfDue either returns at
 * once or sends a conditional request on the net queue, whose Fetch delegate posts the answer back
 * to the main queue. pending then parses the stored body and gives the id and text for present.
 */
#include "diag/Promo.h"

#include "bridge/I18n.h"
#include "platform/exec/Clock.h"
#include "platform/exec/MainQueue.h"
#include "platform/net/HttpClient.h"
#include "platform/store/Defaults.h"
#include "network/NetQueue.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef ORBELINE_UPDATE_HOST
#define ORBELINE_UPDATE_HOST ""
#endif

namespace ob {

namespace {

// 21600 seconds is six hours between requests.
constexpr double kRecheckSeconds = 21600;
constexpr int64_t kMaxBodyBytes = 1 << 20;

// Flushes so each line appears at once even when stdout is a buffered pipe.
void consoleLine(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double nowSeconds() { return std::chrono::duration<double>(plat::wallNow().time_since_epoch()).count(); }

// The environment override applies only in builds defining ORBELINE_HONOUR_TEST_ADDRESSES, and an
// empty value is ignored.
std::string updateHost() {
#ifdef ORBELINE_HONOUR_TEST_ADDRESSES
    if (const char* test = std::getenv("OB_TEST_UPDATE_HOST"); test && *test) return test;
#endif
    return ORBELINE_UPDATE_HOST;
}

// One group serves every promo request; it is built on first use, which happens on the net queue.
plat::HttpGroup& promoSession() {
    static plat::HttpGroup group(netHttp());
    return group;
}

struct Answer {
    int status = 0;  // 0: no HTTP answer
    std::optional<std::string> etag;
    plat::Bytes body;
};

// Collects the answer on the net queue and hands it to the main thread when the task ends.
class Fetch final : public plat::HttpTaskDelegate {
public:
    explicit Fetch(std::function<void(Answer)> done) : done_(std::move(done)) {}

    // Returning true keeps the body coming; status and ETag are recorded before any data.
    bool didReceiveResponse(const plat::HttpResponse& response) override {
        answer_.status = response.status;
        if (auto tag = plat::headerValue(response.headers, "ETag")) answer_.etag = std::string(*tag);
        return true;
    }
    void didReceiveData(std::span<const uint8_t> bytes) override {
        answer_.body.insert(answer_.body.end(), bytes.begin(), bytes.end());
    }
    void didComplete(std::optional<plat::NetError> error) override {
        // A transfer that failed (including a body over the cap) is no answer at all.
        if (error) answer_ = Answer{};
        plat::MainQueue::post([done = std::move(done_), answer = std::move(answer_)]() mutable { done(std::move(answer)); });
    }

private:
    std::function<void(Answer)> done_;
    Answer answer_;
};

}  // namespace

Promo& Promo::shared() {
    static Promo instance;
    return instance;
}

// present returns whether it showed the text. Only then is the id stored in promoShown, so a
// refused notice is tried again on the next run. done runs in every branch.
void Promo::run(Present present, std::function<void()> done) {
    plat::MainQueue::afterContinuous(startDelaySeconds, [this, present = std::move(present), done = std::move(done)]() mutable {
        fetchIfDue([this, present = std::move(present), done = std::move(done)] {
            const auto notice = pending();
            if (!notice) {
                consoleLine("活动提示：没有要出的");
            } else if (present(notice->second)) {
                consoleLine("活动提示：出 " + notice->first);
                plat::Defaults::standard().set("promoShown", notice->first);
            } else {
                consoleLine("活动提示：有弹窗，下次再出");
            }
            if (done) done();
        });
    });
}

void Promo::fetchIfDue(std::function<void()> done) {
    plat::Defaults& d = plat::Defaults::standard();
    const double now = nowSeconds();
    // A missing promoChecked counts as 0, so the first run always fetches. With checked 1000 and
    // now 20000, 19000 < 21600 and nothing is sent.
    if (now - d.real("promoChecked").value_or(0) < kRecheckSeconds) {
        done();
        return;
    }
    plat::HttpRequest request;
    request.url = "https://" + updateHost() + "/app/promo.json";
    request.origin = plat::UrlOrigin::updateFeed;
    request.connectTimeout = 10;
    request.idleTimeout = 10;
    request.totalTimeout = 10;
    request.maxLength = kMaxBodyBytes;
    // With a stored tag the host may answer 304, which keeps the stored body.
    if (auto tag = d.string("promoTag")) request.headers.push_back({"If-None-Match", *tag});
    auto finish = [now, done = std::move(done)](Answer answer) {
        plat::Defaults& d = plat::Defaults::standard();
        // No HTTP answer leaves promoChecked unchanged, so the next run retries.
        if (answer.status <= 0) {
            consoleLine("活动提示：查不到");
            done();
            return;
        }
        consoleLine("活动提示：查到 " + std::to_string(answer.status));
        // 404 forgets the notice and 200 replaces it. A 200 without an ETag removes the old tag so
        // it is not sent against the new body. Statuses other than 304 also return without
        // stamping, so they are retried.
        if (answer.status == 404) {
            d.remove("promoBody");
            d.remove("promoTag");
        } else if (answer.status == 200) {
            d.set("promoBody", std::move(answer.body));
            if (answer.etag)
                d.set("promoTag", *answer.etag);
            else
                d.remove("promoTag");
        } else if (answer.status != 304) {
            done();
            return;
        }
        // Stamps the time the request was made, not when it finished.
        d.set("promoChecked", now);
        done();
    };
    netQueue().async([request = std::move(request), finish = std::move(finish)]() mutable {
        promoSession().start(std::move(request), std::make_shared<Fetch>(std::move(finish)));
    });
}

std::optional<std::pair<std::string, std::string>> Promo::pending() const {
    const plat::Defaults& d = plat::Defaults::standard();
    const auto body = d.data("promoBody");
    if (!body) return std::nullopt;
    // Parsing without exceptions turns a malformed body into a non-object, which is rejected
    // below.
    const nlohmann::json document = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto id = document.find("id");
    if (id == document.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    const std::string noticeId = id->get<std::string>();
    if (d.string("promoShown") == noticeId) return std::nullopt;
    const auto texts = document.find("text");
    if (texts == document.end() || !texts->is_object()) return std::nullopt;
    // Every text value must be a string, even for languages never used.
    for (const auto& [language, value] : texts->items())
        if (!value.is_string()) return std::nullopt;
    // A missing or non-number key reads as 0, so a notice without "end" is never shown.
    auto number = [&](const char* key) {
        const auto it = document.find(key);
        return it != document.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    const double now = nowSeconds();
    // The window includes start and excludes end. With start 100 and end 200, now 200 yields
    // nothing.
    if (!(number("start") <= now && now < number("end"))) return std::nullopt;
    std::string text;
    // The current language wins, then "en". If neither is present, or the text is empty, nothing
    // is pending.
    if (const auto own = texts->find(I18n::current()); own != texts->end())
        text = own->get<std::string>();
    else if (const auto english = texts->find("en"); english != texts->end())
        text = english->get<std::string>();
    if (text.empty()) return std::nullopt;
    return std::make_pair(noticeId, text);
}

}  // namespace ob
