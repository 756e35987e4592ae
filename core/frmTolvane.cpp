// SPDX-License-Identifier: Apache-2.0
#include "core/frmTolvane.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/RuntimeError.h"
#include "lines/EventLogs.h"

namespace tolvane {

namespace {
// Polls a device over a socket and checks its replies. Ticking chkConnect opens the connection;
// once it is up, tmrSendData sends the request at a tick, provided the previous one has been
// answered. Winsock1_DataArrival takes replies in, whole or cut into frames, and ReplyArrived logs
// and tests them. A receive time-out, a socket error or a close by the device goes through
// ForceReconnect, which unticks and reticks the box. The handlers share blnReadyToSend, which
// keeps one request out at a time, and the latched target and tolerance; observers are told of log
// lines and events along the way.
constexpr Integer kTrue = -1;
constexpr Integer kFalse = 0;
constexpr std::size_t kValueTestChars = 7;
constexpr Long kMinimumTimeOutMargin = 1000;
}  // namespace

// Turns a field's text into a port or throws an error that quotes the text. 70000 converts but
// fails the range check; "abc" fails the conversion and gets the other message.
Long PortFromText(const std::string& text) {
    const std::string quoted = "Port: \"" + text + "\"";
    Long port = 0;
    try {
        port = TextToLong(text);
    } catch (const RuntimeError& e) {
        if (e.Description() != kOverflow) throw RuntimeError(quoted + " is not a number");
        // A number too large for a Long is still a number, so it is given a value outside the
        // range and gets the "not a port" message below.
        port = -1;
    }
    if (port < 1 || port > 65535) throw RuntimeError(quoted + " is not a port: a number from 1 to 65535");
    return port;
}

// Without a value pattern the number is taken from the first seven characters, so "12.3456789" is
// tested as 12.3456. Text within those seven that is no number makes TextToSingle throw.
Single ReplyValue(std::string_view reply) {
    return TextToSingle(FirstCharacters(reply, kValueTestChars));
}

// Picks the number by the same choice as ReplyArrived, pattern first and leading characters
// otherwise, but logs nothing and counts nothing: a reply that does not match throws the pattern's
// own fault text.
Single frmTolvane::ReadValue(std::string_view reply) const {
    if (!rules_.valuePattern) return ReplyValue(reply);
    const ReplyPattern::Result r = rules_.valuePattern->Find(reply);
    if (r.outcome != ReplyPattern::Outcome::Match) throw RuntimeError(rules_.valuePattern->FaultText(r));
    return TextToSingle(r.found);
}

void frmTolvane::SetReplyRules(ReplyRules rules) {
    // Compared before the move below overwrites rules_. When the end is the same the present
    // framer stays, and with it any frame part-way in; a new end starts a new framer, and an empty
    // one goes back to unframed replies.
    const bool sameEnd = rules.replyEnd == rules_.replyEnd;
    rules_ = std::move(rules);
    // The replies' text holds a character a byte: so does the end looked for.
    if (!sameEnd)
        framer_ = rules_.replyEnd.empty() ? nullptr : std::make_unique<ReplyFramer>(Utf8FromLatin1(rules_.replyEnd));
    stats_.expecting = rules_.expect != nullptr;
}

// A value outside the enumeration gives an empty view. The views refer to string literals, so
// callers may keep them.
std::string_view LogListName(LogList list) {
    switch (list) {
        case LogList::Receive: return "Receive";
        case LogList::CheckFault: return "CheckFault";
        case LogList::ReconnectTimeOut: return "ReconnectTimeOut";
        case LogList::ReceiveTimeOut: return "ReceiveTimeOut";
        case LogList::WinsockError: return "WinsockError";
        case LogList::SubError: return "SubError";
    }
    return "";
}

// Rewords any conversion failure so that the error names the field and quotes what was typed.
// Negative numbers pass; a narrower range is for the caller to enforce.
Integer FieldInteger(const std::string& field, const std::string& text) {
    try {
        return TextToInteger(text);
    } catch (const RuntimeError&) {
        throw RuntimeError(field + ": \"" + text + "\" is not a whole number from -32768 to 32767");
    }
}

// Keeps overflow apart from text that is no number, since the remedy for the operator differs.
Single FieldSingle(const std::string& field, const std::string& text) {
    try {
        return TextToSingle(text);
    } catch (const RuntimeError& e) {
        if (e.Description() == kOverflow) throw RuntimeError(field + ": \"" + text + "\" is too large a number");
        throw RuntimeError(field + ": \"" + text + "\" is not a number (digits with a point, as in 2.5)");
    }
}

// FieldInteger lets a negative number such as -5 through, so the range is left to the timer's own
// setter, whose refusal is reworded here with the field's name.
void FieldInterval(const std::string& field, ITimer& timer, Long ms) {
    try {
        timer.Interval(ms);
    } catch (const RuntimeError&) {
        throw RuntimeError(field + ": " + IntegerToText(ms) + " is not an interval: a number of ms from 0 to 32767");
    }
}

// The Details functions capture this and build their text when called, so they show the state of
// that moment. The form must therefore stay at its address for as long as the controls may call
// them.
frmTolvane::frmTolvane(frmTolvaneControls controls) : c_(controls) {
    BindHandlers();
    c_.shpRun.Details([this] { return RunDetails(); });
    c_.chkTolvane.Details([this] { return BandText(); });
    c_.chkWithCR.Details([this] {
        return std::string(LineEndingDescription(lineEnding_)) +
               " when ticked (its context menu chooses CR, LF or CRLF); the next request ends with " +
               LineEndingWords(lineEnding_, c_.chkWithCR.Value() == 1);
    });
}

void frmTolvane::BindHandlers() {
    // Pairs a method that takes no arguments with its event name. Handlers with an argument, such
    // as Form_Unload or Winsock1_Error, do not fit this signature and are bound with lambdas of
    // their own.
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

void frmTolvane::AddObserver(IMonitorObserver* observer) {
    if (!observer) return;
    // Kept up to date only while someone listens.
    if (observers_.empty()) settings_ = CurrentSettings();
    // Listed before its first call, so an observer that throws there stays listed and its failure
    // is counted. Adding the same pointer twice lists it twice.
    observers_.push_back(observer);
    try {
        observer->SettingsChanged(settings_, c_.Clock.EpochMs());
    } catch (const std::exception& e) { ObserverFailed(e.what()); } catch (...) {
        ObserverFailed("an error of no description");
    }
}

void frmTolvane::ObserverFailed(const char* what) noexcept {
    // Said on stderr for the first few, counted always.
    if (++observerFailures_ <= 10) {
        std::fprintf(stderr, "an observer of the monitor failed: %s%s\n", what,
                     observerFailures_ == 10 ? " (further failures are counted, not said)" : "");
        std::fflush(stderr);
    }
}

void frmTolvane::RemoveObserver(IMonitorObserver* observer) {
    // Removes every entry equal to the pointer, so one call undoes repeated additions; a pointer
    // that is not listed changes nothing.
    std::erase(observers_, observer);
}

void frmTolvane::ChooseLineEnding(LineEnding ending) {
    lineEnding_ = ending;
    SettingsMayHaveChanged();
}

// The log lines of this form go through here, so the list and the observers get the same text and
// note. The caller passes the time, which lets several lines of one event share it.
void frmTolvane::AddLine(LogList which, IListBox& list, const std::string& line, const LineNote& note,
                         std::int64_t epochMs) {
    list.AddItem(line, note);
    Tell([&](IMonitorObserver& o) { o.LineAdded(which, line, note, epochMs); });
}

MonitorSettings frmTolvane::CurrentSettings() const {
    // Starts from the stored copy because the request cannot be read back from the controls: the
    // text box may have been edited since the last send. Host and port are likewise those of the
    // last attempt, and target and tolerance the latched ones, not what the fields now read.
    MonitorSettings now = settings_;  // the request as last sent
    now.host = attemptHost_;
    now.port = attemptPort_;
    now.lineEnding = lineEnding_;
    now.intervalMs = c_.tmrSendData.Interval();
    now.timeOutMs = c_.tmrReceiveTimeOut.Interval();
    now.valueTest = c_.chkTolvane.Value() == 1;
    now.target = s_.sngTargetValue;
    now.tolerance = s_.sngValueRange;
    return now;
}

// Pass true when settings_ has already been altered in place, as the send timer does with the
// request. CurrentSettings copies that part from settings_, so the comparison would find no
// difference and observers would not be told.
void frmTolvane::SettingsMayHaveChanged(bool changed) {
    if (observers_.empty()) return;
    MonitorSettings now = CurrentSettings();
    if (!changed && now == settings_) return;
    settings_ = std::move(now);
    TellNow([&](IMonitorObserver& o, std::int64_t epochMs) { o.SettingsChanged(settings_, epochMs); });
}

LineNote frmTolvane::Note(std::int64_t epochMs, std::string roundTrip, std::string reason) const {
    LineNote note{c_.Clock.TimeOfDay(epochMs), std::move(roundTrip), std::move(reason)};
    note.epochMs = epochMs;
    return note;
}

std::string frmTolvane::Peer() const {
    const std::string host = c_.Winsock1.RemoteHost();
    const std::string port = IntegerToText(c_.Winsock1.RemotePort());
    // An IPv6 address holds colons itself, so it is bracketed to keep the port apart: ::1 with
    // port 502 gives [::1]:502.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// ---------------------------------------------------------------- start-up

void frmTolvane::Form_Load() {
    // The three timers stay off until a connection is tried or made; only their intervals are set
    // from the fields. A field that cannot be read throws from here, before the counters and the
    // caption are set.
    c_.tmrReceiveTimeOut.Enabled(false);
    FieldInterval("Time Out (ms)", c_.tmrReceiveTimeOut, FieldInteger("Time Out (ms)", c_.txtReceiveTimeOut.Text()));
    c_.tmrReConnectTimeOut.Enabled(false);
    c_.tmrSendData.Enabled(false);
    FieldInterval("Time Interval (ms)", c_.tmrSendData, FieldInteger("Time Interval (ms)", c_.txtInterval.Text()));

    s_.intReConnectTimeOutCount = 0;
    s_.intWinsockErrorCount = 0;
    s_.intCheckFaultCount = 0;
    s_.intSubErrorCount = 0;

    const Integer major = c_.App.Major();
    const Integer minor = c_.App.Minor();
    const Integer revision = c_.App.Revision();
    c_.Me.Caption("Tolvane   Ver " + IntegerToText(major) + "." + IntegerToText(minor) + "." + IntegerToText(revision));
    SettingsMayHaveChanged();
}

void frmTolvane::Form_Unload(Integer& /*Cancel*/) {
    if (c_.Winsock1.State() == sckOpen) c_.Winsock1.Close();
}

// ------------------------------------------------------ connection control

void frmTolvane::chkConnect_Click() {
    const int value = c_.chkConnect.Value();
    if (value == 0) {
        // Remembered before the flag is cleared, so that Disconnected is told for a link that was
        // up, and not for an attempt that had yet to connect.
        const bool wasConnected = connected_;
        connected_ = false;
        c_.Winsock1.Close();
        c_.tmrReceiveTimeOut.Enabled(false);
        c_.tmrSendData.Enabled(false);
        c_.tmrReConnectTimeOut.Enabled(false);
        // A request still unanswered has no round trip: nothing on a later
        // connection is its reply.
        pairedSentAtUs_ = c_.Winsock1.SentAtUs();
        if (framer_) framer_->Clear();  // a frame part-way in ends with its connection
        if (wasConnected) TellNow([](IMonitorObserver& o, std::int64_t now) { o.Disconnected(now); });
        return;
    }
    // Any state of the box other than ticked or unticked is ignored.
    if (value != 1) return;
    // ForceReconnect raises reconnecting_ around its own ticking of the box, so an automatic
    // reconnect is not counted or told as a tick by the operator.
    if (!reconnecting_) {
        stats_.Ticked();
        TellNow([](IMonitorObserver& o, std::int64_t now) { o.ConnectTicked(now); });
    }
    // A socket that is not closed is already connected or on its way, so no second attempt is
    // started on it.
    if (c_.Winsock1.State() != sckClosed) return;

    try {
        const std::string host = c_.txtIP.Text();
        c_.Winsock1.RemoteHost(host);
        const Long port = PortFromText(c_.txtPort.Text());
        c_.Winsock1.RemotePort(port);
        // Marks the last send on an earlier connection as already paired, so PairedRoundTrip
        // cannot match it with the first data of the new one.
        pairedSentAtUs_ = c_.Winsock1.SentAtUs();
        c_.Winsock1.Connect();
        // Stored once Connect has returned without an error, so the settings told to observers
        // keep the previous host and port when a field is bad.
        attemptHost_ = host;
        attemptPort_ = port;
    } catch (const RuntimeError&) {
        // No attempt is under way: the box says so before the error is
        // reported, whether the operator ticked it or a forced reconnect did,
        // and ticking it again once the field is mended starts afresh.
        c_.chkConnect.Value(0);
        throw;
    }
    c_.tmrReConnectTimeOut.Enabled(true);
    SettingsMayHaveChanged();
}

void frmTolvane::tmrReConnectTimeOut_Timer() {
    // The timer is left running, so it counts and logs again at each interval until the connection
    // comes up or the box is unticked. It does not start a new attempt.
    ++s_.intReConnectTimeOutCount;
    const std::string state = logs::StateNumber(c_.Winsock1);
    const std::int64_t now = c_.Clock.EpochMs();
    AddLine(LogList::ReconnectTimeOut, c_.lstReConnectTimeOut,
            logs::TwoDigitCount(s_.intReConnectTimeOutCount) + ":" + state + ":" + DateTimeText(),
            Note(now, {}, Peer()), now);
    logs::SelectNewest(c_.lstReConnectTimeOut);
    // Locks the box while the attempt drags on; Winsock1_Connect and ForceReconnect unlock it.
    c_.chkConnect.Enabled(false);
    Tell([&](IMonitorObserver& o) { o.WatchdogTicked(now); });
}

void frmTolvane::Winsock1_Connect() {
    c_.chkConnect.Enabled(true);
    c_.tmrSendData.Enabled(true);
    c_.tmrReConnectTimeOut.Enabled(false);
    // The next wait for a connection counts from 01 again; the line logged below carries 00 to
    // mark the success.
    s_.intReConnectTimeOutCount = 0;
    const std::int64_t now = c_.Clock.EpochMs();
    stats_.Connection(now);
    const LineNote note = Note(now, {}, Peer());
    AddLine(LogList::ReconnectTimeOut, c_.lstReConnectTimeOut,
            "00: Connected from port " + IntegerToText(c_.Winsock1.LocalPort()), note, now);
    AddLine(LogList::ReconnectTimeOut, c_.lstReConnectTimeOut, "      @ " + DateTimeText(), note, now);
    logs::SelectNewest(c_.lstReConnectTimeOut);
    // A request left unanswered on the previous connection would have kept this false, and the
    // send timer would then skip its ticks for good.
    s_.blnReadyToSend = kTrue;
    connected_ = true;
    Tell([&](IMonitorObserver& o) { o.Connected(now); });
}

// Relies on a change of Value running chkConnect_Click: unticking closes the socket and stops the
// timers, ticking starts the new attempt. The log function runs in between, so the socket state it
// records is the one after closing.
void frmTolvane::ForceReconnect(const std::function<void()>& log) {
    c_.chkConnect.Enabled(true);
    c_.chkConnect.Value(0);
    log();
    // Lets waiting events run between closing and reconnecting, so other handlers may run inside
    // this call. The flag is raised afterwards, which means that a click by the operator handled
    // here still counts as one.
    c_.App.DoEvents();
    struct Reconnecting {
        bool& flag;
        bool was;
        explicit Reconnecting(bool& f) : flag(f), was(f) { flag = true; }
        // Restores the earlier value on the way out, also when ticking throws because the port
        // field is bad; otherwise later ticks by the operator would pass for reconnects.
        ~Reconnecting() { flag = was; }
    } reconnecting(reconnecting_);
    c_.chkConnect.Value(1);
}

// Common path for an error and a close: both count and log in the same list, while kind picks the
// statistic and the observer call.
void frmTolvane::WinsockFailure(Integer number, const std::string& reason, RoundTripPoint::Kind kind) {
    c_.tmrSendData.Enabled(false);
    // Capturing reason by reference holds because ForceReconnect calls the function before it
    // returns.
    ForceReconnect([this, number, &reason, kind] {
        const std::int64_t now = c_.Clock.EpochMs();
        if (kind == RoundTripPoint::kClose) stats_.Close(now);
        else stats_.SocketError(now);
        ++s_.intWinsockErrorCount;
        const std::string state = logs::StateNumber(c_.Winsock1);
        AddLine(LogList::WinsockError, c_.lstWinsockError,
                logs::TwoDigitCount(s_.intWinsockErrorCount) + ":" + state + ":" + c_.Clock.TimeText(),
                Note(now, {}, reason), now);
        if (kind == RoundTripPoint::kClose) Tell([&](IMonitorObserver& o) { o.DeviceClosed(now); });
        else Tell([&](IMonitorObserver& o) { o.SocketError(number, reason, now); });
    });
}

void frmTolvane::Winsock1_Error(WinsockErrorArgs& args) {
    WinsockFailure(args.Number, IntegerToText(args.Number) + ": " + args.Description, RoundTripPoint::kSocketError);
}

// A connection the device closed is a failure of the link like any client
// error: it is logged and reconnected the same way, so polling never rests.
void frmTolvane::Winsock1_Close() {
    // The 0 reaches no observer, since a close is told through DeviceClosed, which takes no
    // number.
    WinsockFailure(0, "closed by the device", RoundTripPoint::kClose);
}

// ----------------------------------------------------------- polling cycle

void frmTolvane::tmrSendData_Timer() {
    try {
        // The boxes are refreshed from the timers at each tick, before the connection is looked
        // at, so a changed interval shows even when nothing is sent.
        c_.txtInterval.Text(IntegerToText(c_.tmrSendData.Interval()));
        c_.txtReceiveTimeOut.Text(IntegerToText(c_.tmrReceiveTimeOut.Interval()));
        if (c_.Winsock1.State() != sckConnected) return;
        // A tick that finds the last request unanswered is skipped, not queued. At an interval of
        // 500 ms, a reply that takes 1200 ms makes the ticks at 500 and 1000 pass idle, and the
        // next request leaves at 1500.
        if (s_.blnReadyToSend != kTrue) return;

        std::string request = c_.txtSendData.Text();
        if (rules_.requestHex) request = RequestFromHex(request);
        const bool ticked = c_.chkWithCR.Value() == 1;
        // Taken before the line ending is added, so that the comparison and the stored request
        // below cover the text alone.
        const std::size_t textLength = request.size();
        if (ticked) request += LineEndingBytes(lineEnding_);
        // If this throws, nothing below has run: blnReadyToSend is still true and the next tick
        // tries again.
        c_.Winsock1.SendData(request);
        stats_.Request();
        c_.tmrReceiveTimeOut.Enabled(true);
        c_.shpRun.FillColor(c_.shpRun.FillColor() == kRunColourDark ? kRunColourLit : kRunColourDark);
        s_.blnReadyToSend = kFalse;
        // Kept for the time-out note, which must tell how that request ended even if the box has
        // been changed since.
        lastRequestTicked_ = ticked;
        // The request in force is the one just sent: told when it differs.
        if (settings_.lineEndTicked != ticked || settings_.request.size() != textLength ||
            settings_.request.compare(0, textLength, request, 0, textLength) != 0) {
            settings_.request = request.substr(0, textLength);
            settings_.lineEndTicked = ticked;
            SettingsMayHaveChanged(true);
        }
        TellNow([&](IMonitorObserver& o, std::int64_t now) { o.RequestSent(request, now); });
    } catch (const RuntimeError& e) { SubError("SendData_Timer", e.Description(), nullptr); }
}

// Runs when no reply has stopped the timer in time. Both timers go off first, so neither can fire
// again while ForceReconnect lets events run.
void frmTolvane::tmrReceiveTimeOut_Timer() {
    c_.tmrReceiveTimeOut.Enabled(false);
    c_.tmrSendData.Enabled(false);
    ForceReconnect([this] {
        const std::int64_t now = c_.Clock.EpochMs();
        stats_.TimeOut(now);
        const LineNote note =
            Note(now, {},
                 "time-out " + IntegerToText(c_.tmrReceiveTimeOut.Interval()) +
                     " ms: no reply; the request ended with " + LineEndingWords(lineEnding_, lastRequestTicked_));
        AddLine(LogList::Receive, c_.lstReceive, DateTimeText() + " Error: Receive data from M4410 timeOut !", note,
                now);
        logs::SelectNewest(c_.lstReceive);
        ++s_.intReceiveTimeOutCount;
        const std::string state = logs::StateNumber(c_.Winsock1);
        AddLine(LogList::ReceiveTimeOut, c_.lstReceiveTimeOut,
                logs::TwoDigitCount(s_.intReceiveTimeOutCount) + ":" + state + ":" + c_.Clock.TimeText(), note, now);
        logs::SelectNewest(c_.lstReceiveTimeOut);
        Tell([&](IMonitorObserver& o) { o.ReceiveTimedOut(now); });
    });
}

// ------------------------------------------------ reply handling and value test

void frmTolvane::Winsock1_DataArrival(Long /*bytesTotal*/) {
    if (framer_) return FramedDataArrival();
    std::string strData;
    try {
        // Done before the data is read, so a failure in GetData or in the reply's handling does
        // not hold polling up: the next tick may send.
        c_.tmrReceiveTimeOut.Enabled(false);
        s_.blnReadyToSend = kTrue;
        c_.Winsock1.GetData(strData);
        ReplyArrived(strData, PairedRoundTrip());
    } catch (const RuntimeError& e) { SubError("Winsock_DataArrival", e.Description(), &strData); }
}

// Gives the microseconds from the last send to this receipt, once for each send. Sent at 1000 and
// received at 4500 gives 3500; a second piece with no send in between finds the send already
// paired and gives -1, as does data before any send.
std::int64_t frmTolvane::PairedRoundTrip() {
    const std::int64_t sentAt = c_.Winsock1.SentAtUs(), receivedAt = c_.Winsock1.ReceivedAtUs();
    if (sentAt >= 0 && sentAt != pairedSentAtUs_ && receivedAt >= sentAt) {
        pairedSentAtUs_ = sentAt;
        return receivedAt - sentAt;
    }
    return -1;
}

// A piece that completes no frame stops nothing: the receive time-out runs on
// until a whole frame has come, and the next request waits for it. Each
// complete frame is a reply of its own; its round trip ends at its first piece.
void frmTolvane::FramedDataArrival() {
    std::string piece;
    std::int64_t fresh = -1;  // the round trip of a frame that begins in this piece
    bool continuing = false;  // the piece goes on with a frame part-way in
    try {
        c_.Winsock1.GetData(piece);
        fresh = PairedRoundTrip();
        // Read before Add, which may complete the frame held so far.
        continuing = framer_->Holding();
        framer_->Add(piece);
    } catch (const RuntimeError& e) {
        SubError("Winsock_DataArrival", e.Description(), &piece);
        return;
    }
    // Suppose frames end with a semicolon and the pieces are "12" and "3;45;". The first piece
    // completes nothing and leaves its trip in frameTrip_; in the second, "123" takes that trip
    // and "45" takes fresh, which is -1 without a new send. framer_ is tested each turn because
    // code run by ReplyArrived could change the reply rules.
    for (std::string frame; framer_ && framer_->Next(frame);) {
        std::int64_t trip = -1;
        if (continuing) {
            trip = frameTrip_;
            continuing = false;
        } else {
            trip = fresh;
            fresh = -1;
        }
        // Caught inside the loop, so a frame that cannot be handled is logged and those after it
        // are still taken.
        try {
            c_.tmrReceiveTimeOut.Enabled(false);
            s_.blnReadyToSend = kTrue;
            ReplyArrived(frame, trip);
        } catch (const RuntimeError& e) { SubError("Winsock_DataArrival", e.Description(), &frame); }
    }
    // Here continuing is still true when the piece ended no frame, and the trip already stored
    // stays. Otherwise the part now held began in this piece and takes what is left of fresh.
    if (framer_ && framer_->Holding() && !continuing) frameTrip_ = fresh;
}

void frmTolvane::ReplyArrived(const std::string& strData, std::int64_t roundTrip) {
    const std::int64_t now = c_.Clock.EpochMs();
    const LineNote note = Note(now, roundTrip >= 0 ? RoundTripMs(roundTrip) : std::string());
    stats_.Reply(now, roundTrip);
    Tell([&](IMonitorObserver& o) { o.ReplyReceived(strData, roundTrip, now); });
    // Tested before adding: at exactly the limit the line still goes in, and the next reply clears
    // the whole list and starts it again with one line.
    if (c_.lstReceive.ListCount() > kReceiveListLimit) c_.lstReceive.Clear();
    AddLine(LogList::Receive, c_.lstReceive, DateTimeText() + " ==>" + strData, note, now);
    logs::SelectNewest(c_.lstReceive);
    // The value pattern is matched once a reply; its number is told whether
    // or not the test is on.
    ReplyPattern::Result valueFound;
    if (rules_.valuePattern) {
        valueFound = rules_.valuePattern->Find(strData);
        if (valueFound.outcome == ReplyPattern::Outcome::Match && !observers_.empty()) {
            try {
                const Single v = TextToSingle(valueFound.found);
                Tell([&](IMonitorObserver& o) { o.ValueFound(v, now); });
            } catch (const RuntimeError&) {
                // No number: the value test, when on, reports it.
            }
        }
    }
    // Independent of the value test and does not end the handling, so one reply can add two
    // check-fault lines, one from each check.
    if (rules_.expect) {
        const ReplyPattern::Result r = rules_.expect->Find(strData);
        if (r.outcome != ReplyPattern::Outcome::Match) {
            stats_.ExpectFault(now);
            LineNote why = note;
            why.reason = rules_.expect->FaultText(r);
            CheckFaultLine(": no match: " + strData, why, now);
            Tell([&](IMonitorObserver& o) { o.ExpectFault(strData, why.reason, now); });
        }
    }
    if (c_.chkTolvane.Value() == 0) return;

    Single v = 0;
    if (rules_.valuePattern) {
        const ReplyPattern::Result& r = valueFound;
        if (r.outcome != ReplyPattern::Outcome::Match) {
            // No number to test: a value fault, told with no value.
            LineNote why = CheckFaultNote(note);
            why.reason = rules_.valuePattern->FaultText(r) + "; " + why.reason;
            CheckFaultLine(": no value: " + strData, why, now);
            Tell([&](IMonitorObserver& o) { o.ValueTested(std::numeric_limits<Single>::quiet_NaN(), true, now); });
            return;
        }
        // A match that is no number throws to the data arrival handler, which logs it as a sub
        // error and not as a value fault.
        v = TextToSingle(r.found);
    } else {
        v = ReplyValue(strData);
    }
    // Signs are dropped on both sides. With target 5 and tolerance 0.5 the band is 4.5 to 5.5, and
    // a reply of -5.2 passes.
    const Single magnitude = std::fabs(v);
    const double target = std::fabs(s_.sngTargetValue);
    const Single upper = ToSingleChecked(target + s_.sngValueRange);
    const Single lower = ToSingleChecked(target - s_.sngValueRange);
    // Both limits belong to the band. Written as a negation so that a value that compares with
    // nothing, such as NaN, counts as a fault.
    const bool fault = !(magnitude <= upper && magnitude >= lower);
    Tell([&](IMonitorObserver& o) { o.ValueTested(v, fault, now); });
    if (!fault) return;

    ++s_.intCheckFaultCount;
    AddLine(LogList::CheckFault, c_.lstCheckFault,
            logs::TwoDigitCount(s_.intCheckFaultCount) + ": " + DateTimeText() + ": " + SingleToText(v),
            CheckFaultNote(note), now);
}

// Shares its counter with the out-of-band lines, so the numbers in lstCheckFault run on whatever
// the fault.
void frmTolvane::CheckFaultLine(const std::string& text, LineNote note, std::int64_t epochMs) {
    ++s_.intCheckFaultCount;
    AddLine(LogList::CheckFault, c_.lstCheckFault,
            logs::TwoDigitCount(s_.intCheckFaultCount) + ": " + DateTimeText() + text, note, epochMs);
}

// One entry of lstSubError: its lines each carry the whole error, and the
// lines after the first continue its entry.
void frmTolvane::SubError(const std::string& where, const std::string& description, const std::string* data) {
    ++s_.intSubErrorCount;
    std::string whole = where + ": " + description;
    if (data) whole += "; data: " + *data;
    const std::int64_t now = c_.Clock.EpochMs();
    LineNote note = Note(now, {}, whole);
    AddLine(LogList::SubError, c_.lstSubError, logs::TwoDigitCount(s_.intSubErrorCount) + ":" + DateTimeText(), note,
            now);
    note.continuation = true;
    AddLine(LogList::SubError, c_.lstSubError, "  " + where, note, now);
    AddLine(LogList::SubError, c_.lstSubError, "  " + description, note, now);
    if (data) AddLine(LogList::SubError, c_.lstSubError, "  " + *data, note, now);
}

void frmTolvane::chkTolvane_Click() {
    // Unticking leaves the latched target and tolerance as they are; the fields are read again at
    // the next tick.
    if (c_.chkTolvane.Value() != 1) {
        SettingsMayHaveChanged();
        return;
    }
    s_.sngTargetValue = FieldSingle("Target value", c_.txtTolvane.Text());
    bandSinceMs_ = c_.Clock.EpochMs();
    s_.sngValueRange = FieldSingle("Tolerance", c_.txtValueRange.Text());
    SettingsMayHaveChanged();
}

std::string frmTolvane::BandText() const {
    if (bandSinceMs_ < 0) return "No band latched yet: ticking Tolvane latches the target and the tolerance";
    // Uses the target's magnitude as the test does, so a target of -5 with tolerance 0.5 reads as
    // 4.5 to 5.5.
    const double target = std::fabs(s_.sngTargetValue);
    std::string text = "band in force " + SingleToText(s_.sngTargetValue) + " \u00b1 " +
                       SingleToText(s_.sngValueRange) + " (" +
                       SingleToText(static_cast<Single>(target - s_.sngValueRange)) + " to " +
                       SingleToText(static_cast<Single>(target + s_.sngValueRange)) + "), latched at " +
                       c_.Clock.TimeOfDay(bandSinceMs_);
    const std::string fieldTarget = c_.txtTolvane.Text(), fieldTolerance = c_.txtValueRange.Text();
    bool same = false;
    try {
        // Compared as numbers, so 5 and 5.0 count as the same. A field that cannot be read leaves
        // same false, and its text is then shown as typed.
        same = TextToSingle(fieldTarget) == s_.sngTargetValue && TextToSingle(fieldTolerance) == s_.sngValueRange;
    } catch (const RuntimeError&) {}
    if (!same)
        text += "; the fields read " + fieldTarget + " \u00b1 " + fieldTolerance +
                ", which take effect when Tolvane is ticked again";
    if (c_.chkTolvane.Value() != 1) text += "; the test is off";
    return text;
}

LineNote frmTolvane::CheckFaultNote(LineNote note) const {
    note.reason = "outside the " + BandText();
    return note;
}

std::string frmTolvane::RunDetails() const {
    std::string text;
    if (c_.tmrSendData.Interval() == 0) text += "polling paused: interval 0\n\n";
    text += stats_.Text();
    for (const IMonitorObserver* o : observers_) {
        const std::string status = o->StatusText();
        if (!status.empty()) text += "\n\n" + status;
    }
    return text;
}

// ------------------------------------------------------- timing adjustment

void frmTolvane::cmdChangeTimeInterval_Click() {
    const Integer n = FieldInteger("New Time Interval (ms)", c_.txtNewInterval.Text());
    FieldInterval("New Time Interval (ms)", c_.tmrSendData, n);
    // An interval of 0 leaves the send timer idle, so no tick will show it:
    // the display shows it now.
    if (n == 0) c_.txtInterval.Text("0");
    // Keeps the time-out from being shorter than the interval: with a time-out of 3000, a new
    // interval of 5000 raises it to 6000. One that is equal or longer stays.
    const Long r = c_.tmrReceiveTimeOut.Interval();
    if (r < n) {
        // Above 31767 the sum would pass 32767. The new interval is already in force by then, so
        // the settings are told before the error is thrown.
        if (n > 32767 - kMinimumTimeOutMargin) {
            SettingsMayHaveChanged();
            throw RuntimeError("New Time Interval (ms): " + IntegerToText(n) +
                               " leaves the time-out no room: it must be at least the interval plus 1000 ms, "
                               "at most 32767");
        }
        const Integer raised = AddInteger(n, static_cast<Integer>(kMinimumTimeOutMargin));
        c_.txtReceiveTimeOut.Text(IntegerToText(raised));
        c_.tmrReceiveTimeOut.Interval(raised);
    }
    SettingsMayHaveChanged();
}

void frmTolvane::cmdChangeTimeOut_Click() {
    const Integer t = FieldInteger("New Time Out (ms)", c_.txtNewReceiveTimeout.Text());
    FieldInterval("New Time Out (ms)", c_.tmrReceiveTimeOut, t);
    const Long s = c_.tmrSendData.Interval();
    if (t < s) {
        // A time-out below the interval is replaced by the interval plus 1000: 1500 against an
        // interval of 2000 becomes 3000. The sum is 64-bit, so it cannot overflow before the text
        // is checked.
        const std::int64_t raised = std::int64_t{s} + kMinimumTimeOutMargin;
        c_.txtReceiveTimeOut.Text(IntegerToText(raised));
        const std::string shown = c_.txtReceiveTimeOut.Text();
        Integer back = 0;
        try {
            back = TextToInteger(shown);
        } catch (const RuntimeError&) {
            // An interval of 32000 gives 33000, which does not fit an Integer. The timer already
            // holds the time-out typed in, so observers hear of that before the error goes out.
            SettingsMayHaveChanged();
            throw RuntimeError("Time Out (ms): " + shown +
                               " is more than 32767: the time-out must be at least the interval plus 1000 ms");
        }
        c_.tmrReceiveTimeOut.Interval(back);
    }
    SettingsMayHaveChanged();
}

// ---------------------------------------------------------- clear commands

void frmTolvane::cmdClearReceive_Click() {
    logs::Clear(c_.lstReceive);
}
void frmTolvane::cmdClearCheckFault_Click() {
    // The counter goes along, so the numbering of check faults starts over with the emptied list.
    logs::ClearAndReset(c_.lstCheckFault, s_.intCheckFaultCount);
}
void frmTolvane::cmdClearReConnectTimeOut_Click() {
    // Empties the list but leaves the count alone; a successful connection is what sets it back.
    logs::Clear(c_.lstReConnectTimeOut);
}
void frmTolvane::cmdClearReceiveTimeOut_Click() {
    logs::Clear(c_.lstReceiveTimeOut);
}
void frmTolvane::cmdWinsockError_Click() {
    // The count is not touched, so the next error carries on from the last number.
    logs::Clear(c_.lstWinsockError);
}
void frmTolvane::cmdClearSubError_Click() {
    logs::ClearAndReset(c_.lstSubError, s_.intSubErrorCount);
}

}  // namespace tolvane
