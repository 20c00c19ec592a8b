/*
 * acquire creates a Hold shared by the DisplaySleep and the bus callbacks. ask then sends Inhibit
 * to the freedesktop screen saver, falls back to the GNOME session manager when that reply is
 * invalid, and gives up after that. The answer arrives later on the event loop and stores the
 * service and cookie in the Hold. If the hold was released meanwhile, the cookie is lifted at once
 * instead.
 */
#include "platform/ui/DisplaySleep.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <QtDebug>

#include <functional>
#include <optional>

namespace ob::plat {

namespace {
// Who holds an inhibition.
enum class Inhibitor { none, screenSaver, gnome };
}  // namespace

// Shared through a shared_ptr, so callbacks still pending after release or destruction keep it
// alive.
struct DisplaySleep::Hold {
    QString reason;
    bool wanted = true;      // false once released
    bool answered = false;   // the bus has answered (a cookie, or no service)
    Inhibitor service = Inhibitor::none;
    uint32_t cookie = 0;
};

namespace {

// Timeout for each Inhibit call; a service that does not answer in time yields an invalid reply
// and the next service is tried.
constexpr int kCallMs = 1000;
const QString kApplication = QStringLiteral("Orbeline");

QDBusMessage inhibitCall(Inhibitor service, const QString& reason) {
    if (service == Inhibitor::screenSaver) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit");
        message.setArguments({kApplication, reason});
        return message;
    }
    // Flag 8: inhibit the session being marked idle, which is what blanks the screen.
    QDBusMessage message = QDBusMessage::createMethodCall("org.gnome.SessionManager", "/org/gnome/SessionManager",
                                                          "org.gnome.SessionManager", "Inhibit");
    message.setArguments({kApplication, uint32_t(0), reason, uint32_t(8)});
    return message;
}

// Lifts an inhibition without waiting for the answer.
void lift(Inhibitor service, uint32_t cookie) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A hold never granted has service none and needs no call. The two interfaces spell their
    // method differently: UnInhibit and Uninhibit.
    if (service == Inhibitor::none || !bus.isConnected()) return;
    QDBusMessage message =
        service == Inhibitor::screenSaver
            ? QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                             "org.freedesktop.ScreenSaver", "UnInhibit")
            : QDBusMessage::createMethodCall("org.gnome.SessionManager", "/org/gnome/SessionManager",
                                             "org.gnome.SessionManager", "Uninhibit");
    message.setArguments({cookie});
    bus.send(message);
}

void giveUp(const std::shared_ptr<DisplaySleep::Hold>& hold) {
    hold->answered = true;
    if (hold->wanted) qInfo("display sleep: no screen saver service on the session bus; the display may sleep");
}

// Asks one service, then the next when it does not answer with a cookie.
void ask(std::shared_ptr<DisplaySleep::Hold> hold, Inhibitor service) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        giveUp(hold);
        return;
    }
    // The lambda holds its own copy of the Hold, so the Hold outlives a released DisplaySleep.
    // deleteLater frees the watcher once the answer is handled.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(inhibitCall(service, hold->reason), kCallMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [hold, service](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<uint32_t> reply = *call;
        // An error reply, a timeout and a missing service all land here.
        if (!reply.isValid()) {
            if (service == Inhibitor::screenSaver) {
                ask(hold, Inhibitor::gnome);
            } else {
                giveUp(hold);
            }
            return;
        }
        hold->answered = true;
        if (!hold->wanted) {
            // Released while the request was on its way: the inhibition it got goes at once.
            lift(service, reply.value());
            return;
        }
        hold->service = service;
        hold->cookie = reply.value();
    });
}

}  // namespace

Result<DisplaySleep> DisplaySleep::acquire(std::string_view reason) {
    auto hold = std::make_shared<Hold>();
    hold->reason = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    // When the bus is not connected, ask gives up synchronously and pending() is already false on
    // return. Otherwise the answer comes later.
    ask(hold, Inhibitor::screenSaver);
    return DisplaySleep(std::move(hold));
}

DisplaySleep::DisplaySleep(DisplaySleep&& other) noexcept : hold_(std::move(other.hold_)) {}

DisplaySleep& DisplaySleep::operator=(DisplaySleep&& other) noexcept {
    if (this != &other) {
        // The current hold is released first, so its inhibition is lifted before the new hold
        // overwrites it.
        release();
        hold_ = std::move(other.hold_);
    }
    return *this;
}

DisplaySleep::~DisplaySleep() { release(); }

bool DisplaySleep::held() const { return hold_ && hold_->wanted && hold_->service != Inhibitor::none; }

bool DisplaySleep::pending() const { return hold_ && !hold_->answered; }

void DisplaySleep::release() {
    if (!hold_) return;
    // Moving hold_ out makes release act once, and a moved-from or released object does nothing.
    // If the answer is still on its way, service is none here, and the callback lifts the cookie
    // when it arrives.
    auto hold = std::move(hold_);
    hold->wanted = false;
    const Inhibitor service = hold->service;
    hold->service = Inhibitor::none;
    lift(service, hold->cookie);
}

}  // namespace ob::plat
