// SPDX-License-Identifier: Apache-2.0
#include "ui/StartWindow.h"

#include <cstdio>

#include "core/ApplyOptions.h"
#include "ui/MainWindow.h"
#include "ui/RememberedSettings.h"
#include "ui/ReplyMenus.h"

namespace tolvane::qt {

// Starts from the remembered options and lets given ones replace their counterparts. A plain
// request and a hex one exclude each other: taking one from the command line clears the other, or
// a remembered hex request would stay beside the new text.
LinkOptions Over(const LinkOptions& remembered, const LinkOptions& given) {
    LinkOptions o = remembered;
    if (given.name) o.name = given.name;
    if (given.host) o.host = given.host;
    if (given.port) o.port = given.port;
    if (given.request) {
        o.request = given.request;
        o.requestHex.reset();
    }
    if (given.lineEnd) o.lineEnd = given.lineEnd;
    if (given.intervalMs) o.intervalMs = given.intervalMs;
    if (given.timeOutMs) o.timeOutMs = given.timeOutMs;
    if (given.target) o.target = given.target;
    if (given.tolerance) o.tolerance = given.tolerance;
    // The rules for devices that answer otherwise are the command line's
    // alone, but for a request the window kept in hex, which stays in hex.
    if (given.requestHex) {
        // Comes after the plain request is taken, so if both are given the hex one stays.
        o.request.reset();
        o.requestHex = given.requestHex;
    }
    // Copied without a check: a rule not given ends up unset, whatever was remembered.
    o.valuePattern = given.valuePattern;
    o.expect = given.expect;
    o.replyEnd = given.replyEnd;
    o.valueTest = given.valueTest;
    o.connect = given.connect;
    return o;
}

void StartWindow(MainWindow& window, const WindowOptions& options, RememberedSettings* remembered) {
    window.AllowGrowing();
    LinkOptions link = options.link;
    // With --defaults nothing is read back, yet the window still gets the settings object below.
    if (remembered && !options.defaults) {
        std::vector<std::string> leftOut;
        link = Over(remembered->Link(leftOut), options.link);
        // What was left out of the remembered options is reported and does not stop the start.
        for (const std::string& why : leftOut) std::fprintf(stderr, "tolvane: %s\n", why.c_str());
        const QByteArray geometry = remembered->Geometry();
        if (!geometry.isEmpty()) window.restoreGeometry(geometry);
    }
    window.Remember(remembered);
    ApplyLinkOptions(link, window.Logic().Controls(), window.Logic());
    window.ReplyChoices()->Describe();
    if (link.lineEnd) window.ChooseLineEnding(QString::fromLatin1(LineEndingName(link.lineEnd->ending).data()));
    if (options.notify) window.SetNotify(true);
    window.StartExtras(options);
}

}  // namespace tolvane::qt
