// SPDX-License-Identifier: Apache-2.0
#include "core/ApplyOptions.h"

namespace tolvane {

void ApplyLinkOptions(const LinkOptions& o, frmTolvaneControls& c, frmTolvane& logic) {
    if (o.host) c.txtIP.Text(*o.host);
    if (o.port) c.txtPort.Text(IntegerToText(*o.port));
    if (o.request) c.txtSendData.Text(*o.request);
    if (o.lineEnd) {
        logic.ChooseLineEnding(o.lineEnd->ending);
        c.chkWithCR.Value(o.lineEnd->ticked ? 1 : 0);
    }
    auto interval = [&] {
        if (!o.intervalMs) return;
        c.txtNewInterval.Text(IntegerToText(*o.intervalMs));
        c.cmdChangeTimeInterval.Click();
    };
    auto timeOut = [&] {
        if (!o.timeOutMs) return;
        c.txtNewReceiveTimeout.Text(IntegerToText(*o.timeOutMs));
        c.cmdChangeTimeOut.Click();
    };
    // An interval past the time-out in force would raise the time-out (or be
    // refused beyond 31767 ms): when the new time-out makes room for it, the
    // time-out goes in first, as an operator would type them.
    if (o.intervalMs && o.timeOutMs && *o.timeOutMs >= *o.intervalMs &&
        *o.intervalMs > c.tmrReceiveTimeOut.Interval()) {
        timeOut();
        interval();
    } else {
        interval();
        timeOut();
    }
    if (o.target) c.txtTolvane.Text(*o.target);
    if (o.tolerance) c.txtValueRange.Text(*o.tolerance);
    if (o.valueTest) c.chkTolvane.Value(1);  // its Click latches the band
    if (o.requestHex || o.valuePattern || o.expect || o.replyEnd) {
        ReplyRules rules = logic.Rules();
        if (o.requestHex) {
            c.txtSendData.Text(*o.requestHex);
            rules.requestHex = true;
        }
        if (o.valuePattern) rules.valuePattern = std::make_shared<ReplyPattern>(*o.valuePattern);
        if (o.expect) rules.expect = std::make_shared<ReplyPattern>(*o.expect);
        if (o.replyEnd) rules.replyEnd = BytesFromHex(*o.replyEnd).value_or(std::string());
        logic.SetReplyRules(std::move(rules));
    }
}

void ConnectLink(const LinkOptions& o, frmTolvaneControls& c) {
    if (o.connect) c.chkConnect.Value(1);
}

}  // namespace tolvane
