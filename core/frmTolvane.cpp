#include "core/frmTolvane.h"

#include <cmath>
#include <utility>

#include "logs/EventLogs.h"
#include "platform/RuntimeError.h"

namespace tolvane {

namespace {
constexpr Integer kTrue = -1;
constexpr Integer kFalse = 0;
constexpr std::size_t kValueTestChars = 7;
constexpr int kReceiveListLimit = 100;
constexpr Long kMinimumTimeOutMargin = 1000;
}  // namespace

Long PortFromText(const std::string& text) {
    const std::string quoted = "Port: \"" + text + "\"";
    Long port = 0;
    try {
        port = TextToLong(text);
    } catch (const RuntimeError& e) {
        if (e.Description() != kOverflow) throw RuntimeError(quoted + " is not a number");
        port = -1;
    }
    if (port < 1 || port > 65535) throw RuntimeError(quoted + " is not a port: a number from 1 to 65535");
    return port;
}

std::string LineEnding(const std::string& caption) {
    if (caption == "LF") return "\n";
    if (caption == "CRLF") return "\r\n";
    return "\r";
}

frmTolvane::frmTolvane(frmTolvaneControls controls) : c_(controls) {
    BindHandlers();
    c_.shpRun.Details([this] { return stats_.Text(); });
}

void frmTolvane::BindHandlers() {
    auto bind = [this](const char* name, void (frmTolvane::*method)()) {
        return Handler{name, [this, method] { (this->*method)(); }};
    };
    c_.Me.OnLoad(bind("Form_Load", &frmTolvane::Form_Load));
    c_.Me.OnUnload({"Form_Unload", [this](Integer& cancel) { Form_Unload(cancel); }});

    c_.chkConnect.OnClick(bind("chkConnect_Click", &frmTolvane::chkConnect_Click));
    c_.tmrReConnectTimeOut.OnTimer(bind("tmrReConnectTimeOut_Timer", &frmTolvane::tmrReConnectTimeOut_Timer));
    c_.Winsock1.OnConnect(bind("Winsock1_Connect", &frmTolvane::Winsock1_Connect));
    c_.Winsock1.OnError({"Winsock1_Error", [this](WinsockErrorArgs& a) { Winsock1_Error(a); }});
    c_.Winsock1.OnClose(bind("Winsock1_Close", &frmTolvane::Winsock1_Close));

    c_.tmrSendData.OnTimer(bind("tmrSendData_Timer", &frmTolvane::tmrSendData_Timer));
    c_.tmrReceiveTimeOut.OnTimer(bind("tmrReceiveTimeOut_Timer", &frmTolvane::tmrReceiveTimeOut_Timer));

    c_.Winsock1.OnDataArrival({"Winsock1_DataArrival", [this](Long n) { Winsock1_DataArrival(n); }});
    c_.chkTolvane.OnClick(bind("chkTolvane_Click", &frmTolvane::chkTolvane_Click));

    c_.cmdChangeTimeInterval.OnClick(bind("cmdChangeTimeInterval_Click", &frmTolvane::cmdChangeTimeInterval_Click));
    c_.cmdChangeTimeOut.OnClick(bind("cmdChangeTimeOut_Click", &frmTolvane::cmdChangeTimeOut_Click));

    c_.cmdClearReceive.OnClick(bind("cmdClearReceive_Click", &frmTolvane::cmdClearReceive_Click));
    c_.cmdClearCheckFault.OnClick(bind("cmdClearCheckFault_Click", &frmTolvane::cmdClearCheckFault_Click));
    c_.cmdClearReConnectTimeOut.OnClick(
        bind("cmdClearReConnectTimeOut_Click", &frmTolvane::cmdClearReConnectTimeOut_Click));
    c_.cmdClearReceiveTimeOut.OnClick(bind("cmdClearReceiveTimeOut_Click", &frmTolvane::cmdClearReceiveTimeOut_Click));
    c_.cmdWinsockError.OnClick(bind("cmdWinsockError_Click", &frmTolvane::cmdWinsockError_Click));
    c_.cmdClearSubError.OnClick(bind("cmdClearSubError_Click", &frmTolvane::cmdClearSubError_Click));
}

std::string frmTolvane::DateTimeText() const {
    std::string text = c_.Clock.DateText();  // the date is read before the time
    text += " ";
    text += c_.Clock.TimeText();
    return text;
}

LineNote frmTolvane::Note(std::int64_t epochMs, std::string roundTrip, std::string reason) const {
    return LineNote{c_.Clock.TimeOfDay(epochMs), std::move(roundTrip), std::move(reason)};
}

std::string frmTolvane::Peer() const {
    const std::string host = c_.Winsock1.RemoteHost();
    const std::string port = IntegerToText(c_.Winsock1.RemotePort());
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// ---------------------------------------------------------------- start-up

void frmTolvane::Form_Load() {
    c_.tmrReceiveTimeOut.Enabled(false);
    c_.tmrReceiveTimeOut.Interval(TextToInteger(c_.txtReceiveTimeOut.Text()));
    c_.tmrReConnectTimeOut.Enabled(false);
    c_.tmrSendData.Enabled(false);
    c_.tmrSendData.Interval(TextToInteger(c_.txtInterval.Text()));

    s_.intReConnectTimeOutCount = 0;
    s_.intWinsockErrorCount = 0;
    s_.intCheckFaultCount = 0;
    s_.intSubErrorCount = 0;

    const Integer major = c_.App.Major();
    const Integer minor = c_.App.Minor();
    const Integer revision = c_.App.Revision();
    c_.Me.Caption("Tolvane   Ver " + IntegerToText(major) + "." + IntegerToText(minor) + "." +
                  IntegerToText(revision));
}

void frmTolvane::Form_Unload(Integer& /*Cancel*/) {
    if (c_.Winsock1.State() == sckOpen) c_.Winsock1.Close();
}

// ------------------------------------------------------ connection control

void frmTolvane::chkConnect_Click() {
    const int value = c_.chkConnect.Value();
    if (value == 0) {
        c_.Winsock1.Close();
        c_.tmrReceiveTimeOut.Enabled(false);
        c_.tmrSendData.Enabled(false);
        c_.tmrReConnectTimeOut.Enabled(false);
        return;
    }
    if (value != 1) return;
    if (!reconnecting_) stats_.Ticked();
    if (c_.Winsock1.State() != sckClosed) return;

    try {
        c_.Winsock1.RemoteHost(c_.txtIP.Text());
        c_.Winsock1.RemotePort(PortFromText(c_.txtPort.Text()));
        c_.Winsock1.Connect();
    } catch (const RuntimeError&) {
        // No attempt is under way: the box says so before the error is
        // reported, whether the operator ticked it or a forced reconnect did,
        // and ticking it again once the field is mended starts afresh.
        c_.chkConnect.Value(0);
        throw;
    }
    c_.tmrReConnectTimeOut.Enabled(true);
}

void frmTolvane::tmrReConnectTimeOut_Timer() {
    ++s_.intReConnectTimeOutCount;
    const std::string state = logs::StateNumber(c_.Winsock1);
    c_.lstReConnectTimeOut.AddItem(
        logs::TwoDigitCount(s_.intReConnectTimeOutCount) + ":" + state + ":" + DateTimeText(),
        Note(c_.Clock.EpochMs(), {}, Peer()));
    logs::SelectNewest(c_.lstReConnectTimeOut);
    c_.chkConnect.Enabled(false);
}

void frmTolvane::Winsock1_Connect() {
    c_.chkConnect.Enabled(true);
    c_.tmrSendData.Enabled(true);
    c_.tmrReConnectTimeOut.Enabled(false);
    s_.intReConnectTimeOutCount = 0;
    stats_.Connection();
    const LineNote note = Note(c_.Clock.EpochMs(), {}, Peer());
    c_.lstReConnectTimeOut.AddItem("00: Connected from port " + IntegerToText(c_.Winsock1.LocalPort()), note);
    c_.lstReConnectTimeOut.AddItem("      @ " + DateTimeText(), note);
    logs::SelectNewest(c_.lstReConnectTimeOut);
    s_.blnReadyToSend = kTrue;
}

void frmTolvane::ForceReconnect(const std::function<void()>& log) {
    // A request that goes unanswered now has no round trip: a reply on the
    // next connection is not paired with it.
    pairedSentAtUs_ = c_.Winsock1.SentAtUs();
    c_.chkConnect.Enabled(true);
    c_.chkConnect.Value(0);
    log();
    c_.App.DoEvents();
    struct Reconnecting {
        bool& flag;
        bool was;
        explicit Reconnecting(bool& f) : flag(f), was(f) { flag = true; }
        ~Reconnecting() { flag = was; }
    } reconnecting(reconnecting_);
    c_.chkConnect.Value(1);
}

void frmTolvane::WinsockFailure(const std::string& reason, RoundTripPoint::Kind kind) {
    c_.tmrSendData.Enabled(false);
    ForceReconnect([this, &reason, kind] {
        const std::int64_t now = c_.Clock.EpochMs();
        if (kind == RoundTripPoint::kClose) stats_.Close(now);
        else stats_.SocketError(now);
        ++s_.intWinsockErrorCount;
        const std::string state = logs::StateNumber(c_.Winsock1);
        c_.lstWinsockError.AddItem(
            logs::TwoDigitCount(s_.intWinsockErrorCount) + ":" + state + ":" + c_.Clock.TimeText(),
            Note(now, {}, reason));
    });
}

void frmTolvane::Winsock1_Error(WinsockErrorArgs& args) {
    WinsockFailure(IntegerToText(args.Number) + ": " + args.Description, RoundTripPoint::kSocketError);
}

// A connection the device closed is a failure of the link like any client
// error: it is logged and reconnected the same way, so polling never rests.
void frmTolvane::Winsock1_Close() { WinsockFailure("closed by the device", RoundTripPoint::kClose); }

// ----------------------------------------------------------- polling cycle

void frmTolvane::tmrSendData_Timer() {
    try {
        c_.txtInterval.Text(IntegerToText(c_.tmrSendData.Interval()));
        c_.txtReceiveTimeOut.Text(IntegerToText(c_.tmrReceiveTimeOut.Interval()));
        if (c_.Winsock1.State() != sckConnected) return;
        if (s_.blnReadyToSend != kTrue) return;

        std::string request = c_.txtSendData.Text();
        if (c_.chkWithCR.Value() == 1) request += LineEnding(c_.chkWithCR.Caption());
        c_.Winsock1.SendData(request);
        stats_.Request();
        c_.tmrReceiveTimeOut.Enabled(true);
        c_.shpRun.FillColor(c_.shpRun.FillColor() == kRunColourDark ? kRunColourLit : kRunColourDark);
        s_.blnReadyToSend = kFalse;
    } catch (const RuntimeError& e) {
        SubError("SendData_Timer", e.Description(), nullptr);
    }
}

void frmTolvane::tmrReceiveTimeOut_Timer() {
    c_.tmrReceiveTimeOut.Enabled(false);
    c_.tmrSendData.Enabled(false);
    ForceReconnect([this] {
        const std::int64_t now = c_.Clock.EpochMs();
        stats_.TimeOut(now);
        const LineNote note = Note(now, {}, "time-out " + IntegerToText(c_.tmrReceiveTimeOut.Interval()) + " ms");
        c_.lstReceive.AddItem(DateTimeText() + " Error: Receive data from M4410 timeOut !", note);
        logs::SelectNewest(c_.lstReceive);
        ++s_.intReceiveTimeOutCount;
        const std::string state = logs::StateNumber(c_.Winsock1);
        c_.lstReceiveTimeOut.AddItem(
            logs::TwoDigitCount(s_.intReceiveTimeOutCount) + ":" + state + ":" + c_.Clock.TimeText(), note);
        logs::SelectNewest(c_.lstReceiveTimeOut);
    });
}

// ------------------------------------------------ reply handling and value test

void frmTolvane::Winsock1_DataArrival(Long /*bytesTotal*/) {
    std::string strData;
    try {
        c_.tmrReceiveTimeOut.Enabled(false);
        s_.blnReadyToSend = kTrue;
        c_.Winsock1.GetData(strData);
        const std::int64_t sentAt = c_.Winsock1.SentAtUs(), receivedAt = c_.Winsock1.ReceivedAtUs();
        std::int64_t roundTrip = -1;
        if (sentAt >= 0 && sentAt != pairedSentAtUs_ && receivedAt >= sentAt) {
            roundTrip = receivedAt - sentAt;
            pairedSentAtUs_ = sentAt;
        }
        const std::int64_t now = c_.Clock.EpochMs();
        const LineNote note = Note(now, roundTrip >= 0 ? RoundTripMs(roundTrip) : std::string());
        stats_.Reply(now, roundTrip);
        if (c_.lstReceive.ListCount() > kReceiveListLimit) c_.lstReceive.Clear();
        c_.lstReceive.AddItem(DateTimeText() + " ==>" + strData, note);
        logs::SelectNewest(c_.lstReceive);
        if (c_.chkTolvane.Value() == 0) return;

        const Single v = TextToSingle(FirstCharacters(strData, kValueTestChars));
        const Single magnitude = std::fabs(v);
        const double target = std::fabs(s_.sngTargetValue);
        const Single upper = ToSingleChecked(target + s_.sngValueRange);
        const Single lower = ToSingleChecked(target - s_.sngValueRange);
        if (magnitude <= upper && magnitude >= lower) return;

        s_.intCheckFaultCount = AddInteger(s_.intCheckFaultCount, 1);
        c_.lstCheckFault.AddItem(
            logs::TwoDigitCount(s_.intCheckFaultCount) + ": " + DateTimeText() + ": " + SingleToText(v), note);
    } catch (const RuntimeError& e) {
        SubError("Winsock_DataArrival", e.Description(), &strData);
    }
}

// One entry of lstSubError: its lines each carry the whole error.
void frmTolvane::SubError(const std::string& where, const std::string& description, const std::string* data) {
    s_.intSubErrorCount = AddInteger(s_.intSubErrorCount, 1);
    std::string whole = where + ": " + description;
    if (data) whole += "; data: " + *data;
    const LineNote note = Note(c_.Clock.EpochMs(), {}, whole);
    c_.lstSubError.AddItem(logs::TwoDigitCount(s_.intSubErrorCount) + ":" + DateTimeText(), note);
    c_.lstSubError.AddItem("  " + where, note);
    c_.lstSubError.AddItem("  " + description, note);
    if (data) c_.lstSubError.AddItem("  " + *data, note);
}

void frmTolvane::chkTolvane_Click() {
    if (c_.chkTolvane.Value() != 1) return;
    s_.sngTargetValue = TextToSingle(c_.txtTolvane.Text());
    s_.sngValueRange = TextToSingle(c_.txtValueRange.Text());
}

// ------------------------------------------------------- timing adjustment

void frmTolvane::cmdChangeTimeInterval_Click() {
    const Integer n = TextToInteger(c_.txtNewInterval.Text());
    c_.tmrSendData.Interval(n);
    const Long r = c_.tmrReceiveTimeOut.Interval();
    if (r < n) {
        const Integer raised = AddInteger(n, static_cast<Integer>(kMinimumTimeOutMargin));
        c_.txtReceiveTimeOut.Text(IntegerToText(raised));
        c_.tmrReceiveTimeOut.Interval(raised);
    }
}

void frmTolvane::cmdChangeTimeOut_Click() {
    const Integer t = TextToInteger(c_.txtNewReceiveTimeout.Text());
    c_.tmrReceiveTimeOut.Interval(t);
    const Long s = c_.tmrSendData.Interval();
    if (t < s) {
        const std::int64_t raised = std::int64_t{s} + kMinimumTimeOutMargin;
        c_.txtReceiveTimeOut.Text(IntegerToText(raised));
        c_.tmrReceiveTimeOut.Interval(TextToInteger(c_.txtReceiveTimeOut.Text()));
    }
}

// ---------------------------------------------------------- clear commands

void frmTolvane::cmdClearReceive_Click() { logs::Clear(c_.lstReceive); }
void frmTolvane::cmdClearCheckFault_Click() { logs::ClearAndReset(c_.lstCheckFault, s_.intCheckFaultCount); }
void frmTolvane::cmdClearReConnectTimeOut_Click() { logs::Clear(c_.lstReConnectTimeOut); }
void frmTolvane::cmdClearReceiveTimeOut_Click() { logs::Clear(c_.lstReceiveTimeOut); }
void frmTolvane::cmdWinsockError_Click() { logs::Clear(c_.lstWinsockError); }
void frmTolvane::cmdClearSubError_Click() { logs::ClearAndReset(c_.lstSubError, s_.intSubErrorCount); }

}  // namespace tolvane
