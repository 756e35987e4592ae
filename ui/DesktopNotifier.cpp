// SPDX-License-Identifier: Apache-2.0
#include "ui/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace tolvane::qt {

// Turns one notice into a single Notify call on the bus; without a connection the notice is
// dropped, not kept for later.
void DesktopNotifier::Show(const LinkNotice& notice) {
    if (!bus_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A lost link stays on the screen until it is seen; the rest come and go.
    const uchar urgency = notice.kind == LinkNotice::Kind::Lost ? 2 : 1;
    QVariantMap hints;
    // The notification specification wants this hint as a byte, and the uchar keeps that type
    // inside the variant, where an int would travel as a 32-bit integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgency));
    hints.insert(QStringLiteral("category"),
                 notice.kind == LinkNotice::Kind::ValueFaults ? QStringLiteral("device") : QStringLiteral("network"));
    // Order and types must match Notify's signature: 0 replaces no earlier notification, the empty
    // list offers no actions, and -1 leaves the expiry to the server.
    call << QStringLiteral("Tolvane") << uint{0} << QStringLiteral("tolvane") << QString::fromStdString(notice.summary)
         << QString::fromStdString(notice.body) << QStringList() << hints << -1;
    bus_.asyncCall(call);
}

}  // namespace tolvane::qt
