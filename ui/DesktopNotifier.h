// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QDBusConnection>

#include "core/LinkNotices.h"

namespace tolvane::qt {

// Shows notices on the desktop through the notification server
// (org.freedesktop.Notifications) of a D-Bus session. A call never waits:
// it is sent and its answer left to come or not.
class DesktopNotifier {
public:
    explicit DesktopNotifier(QDBusConnection bus) : bus_(std::move(bus)) {}
    void Show(const LinkNotice& notice);

private:
    QDBusConnection bus_;
};

}  // namespace tolvane::qt
