#include "platform/ui/DisplaySleep.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QtDebug>

namespace ob::plat {

namespace {

constexpr int kCallMs = 1000;
const QString kApplication = QStringLiteral("Orbeline");

std::optional<uint32_t> call(const QString& service, const QString& path, const QString& interface,
                             const QString& method, const QList<QVariant>& arguments) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    QDBusReply<uint32_t> reply = bus.call(message, QDBus::Block, kCallMs);
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
}

}  // namespace

Result<DisplaySleep> DisplaySleep::acquire(std::string_view reason) {
    const QString why = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    if (auto cookie = call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                           "Inhibit", {kApplication, why}))
        return DisplaySleep(Service::screenSaver, *cookie);
    // Flag 8: inhibit the session being marked idle, which is what blanks the screen.
    if (auto cookie = call("org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                           "Inhibit", {kApplication, uint32_t(0), why, uint32_t(8)}))
        return DisplaySleep(Service::gnome, *cookie);
    qInfo("display sleep: no screen saver service on the session bus; the display may sleep");
    return DisplaySleep(Service::none, 0);
}

DisplaySleep::DisplaySleep(DisplaySleep&& other) noexcept : service_(other.service_), cookie_(other.cookie_) {
    other.service_ = Service::none;
}

DisplaySleep& DisplaySleep::operator=(DisplaySleep&& other) noexcept {
    if (this != &other) {
        release();
        service_ = other.service_;
        cookie_ = other.cookie_;
        other.service_ = Service::none;
    }
    return *this;
}

DisplaySleep::~DisplaySleep() { release(); }

void DisplaySleep::release() {
    const Service service = service_;
    service_ = Service::none;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (service == Service::none || !bus.isConnected()) return;
    QDBusMessage message =
        service == Service::screenSaver
            ? QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                             "org.freedesktop.ScreenSaver", "UnInhibit")
            : QDBusMessage::createMethodCall("org.gnome.SessionManager", "/org/gnome/SessionManager",
                                             "org.gnome.SessionManager", "Uninhibit");
    message.setArguments({cookie_});
    bus.call(message, QDBus::Block, kCallMs);
}

}  // namespace ob::plat
