#include "platform/ui/DisplaySleep.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QString>

#include <optional>

namespace ob::plat {

namespace {

const char* const service = "org.freedesktop.ScreenSaver";
const char* const path = "/org/freedesktop/ScreenSaver";

void uninhibit(uint32_t cookie) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto call = QDBusMessage::createMethodCall(service, path, service, "UnInhibit");
    call << cookie;
    bus.asyncCall(call);
}

}  // namespace

// The inhibition's cookie arrives later; a release that comes first is carried out on arrival.
struct DisplaySleep::Cookie {
    std::optional<uint32_t> value;
    bool released = false;
    std::unique_ptr<QDBusPendingCallWatcher> watcher;

    void release() {
        if (released) return;
        released = true;
        if (value) uninhibit(*value);
    }
};

Result<DisplaySleep> DisplaySleep::acquire(std::string_view reason) {
    auto cookie = std::make_shared<Cookie>();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return DisplaySleep(cookie);  // no bus: a no-op hold
    auto call = QDBusMessage::createMethodCall(service, path, service, "Inhibit");
    QString app = QCoreApplication::applicationName();
    call << (app.isEmpty() ? QStringLiteral("Orbeline") : app)
         << QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size()));
    cookie->watcher = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call));
    std::weak_ptr<Cookie> weak = cookie;
    QObject::connect(cookie->watcher.get(), &QDBusPendingCallWatcher::finished, cookie->watcher.get(),
                     [weak](QDBusPendingCallWatcher* done) {
                         QDBusPendingReply<uint32_t> reply = *done;
                         std::optional<uint32_t> value;
                         if (!reply.isError()) value = reply.value();
                         auto held = weak.lock();
                         if (!held) {
                             // Released and gone before the answer: undo at once.
                             if (value) uninhibit(*value);
                             return;
                         }
                         held->value = value;
                         if (held->released && value) uninhibit(*value);
                     });
    return DisplaySleep(cookie);
}

DisplaySleep::DisplaySleep(std::shared_ptr<Cookie> cookie) : cookie_(std::move(cookie)) {}
DisplaySleep::DisplaySleep(DisplaySleep&&) noexcept = default;
DisplaySleep& DisplaySleep::operator=(DisplaySleep&& other) noexcept {
    if (this != &other) {
        if (cookie_) cookie_->release();
        cookie_ = std::move(other.cookie_);
    }
    return *this;
}

DisplaySleep::~DisplaySleep() {
    if (!cookie_) return;
    cookie_->release();
    // The watcher must outlive a pending answer so that a late cookie is undone; it is owned
    // by the Qt side from here and deletes itself once the answer came.
    if (cookie_->watcher && !cookie_->watcher->isFinished()) {
        auto* watcher = cookie_->watcher.release();
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    }
}

}  // namespace ob::plat
