// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/LineEnding.h"
#include "core/MonitorEvents.h"
#include "core/ReplyPattern.h"
#include "core/RunStatistics.h"
#include "platform/Controls.h"

namespace tolvane {

// Everything on the main window that the logic reads or writes.
struct frmTolvaneControls {
    IWindow& Me;
    IApp& App;
    IClock& Clock;

    // Device settings.
    ICheckBox& chkConnect;
    ITextField& txtIP;
    ITextField& txtPort;
    ITextField& txtSendData;
    ICheckBox& chkWithCR;
    ITextField& txtInterval;
    ICommandButton& cmdChangeTimeInterval;
    ITextField& txtNewInterval;
    ITextField& txtReceiveTimeOut;
    ICommandButton& cmdChangeTimeOut;
    ITextField& txtNewReceiveTimeout;
    IShape& shpRun;

    // Value test.
    ICheckBox& chkTolvane;
    ITextField& txtTolvane;
    ITextField& txtValueRange;
    ICommandButton& cmdClearCheckFault;
    IListBox& lstCheckFault;

    // Replies.
    ICommandButton& cmdClearReceive;
    IListBox& lstReceive;

    // Connection status.
    IListBox& lstReConnectTimeOut;
    IListBox& lstReceiveTimeOut;
    IListBox& lstWinsockError;
    IListBox& lstSubError;
    ICommandButton& cmdClearReConnectTimeOut;
    ICommandButton& cmdClearReceiveTimeOut;
    ICommandButton& cmdWinsockError;
    ICommandButton& cmdClearSubError;

    // Invisible members.
    ITimer& tmrSendData;
    ITimer& tmrReceiveTimeOut;
    ITimer& tmrReConnectTimeOut;
    ITcpClient& Winsock1;
};

// The controls of a form whose members bear the controls' names, as the
// simulated form and the probe's window without a window do.
template <class Form>
frmTolvaneControls ControlsOf(Form& f) {
    return frmTolvaneControls{f.Me,
                              f.App,
                              f.Clock,
                              f.chkConnect,
                              f.txtIP,
                              f.txtPort,
                              f.txtSendData,
                              f.chkWithCR,
                              f.txtInterval,
                              f.cmdChangeTimeInterval,
                              f.txtNewInterval,
                              f.txtReceiveTimeOut,
                              f.cmdChangeTimeOut,
                              f.txtNewReceiveTimeout,
                              f.shpRun,
                              f.chkTolvane,
                              f.txtTolvane,
                              f.txtValueRange,
                              f.cmdClearCheckFault,
                              f.lstCheckFault,
                              f.cmdClearReceive,
                              f.lstReceive,
                              f.lstReConnectTimeOut,
                              f.lstReceiveTimeOut,
                              f.lstWinsockError,
                              f.lstSubError,
                              f.cmdClearReConnectTimeOut,
                              f.cmdClearReceiveTimeOut,
                              f.cmdWinsockError,
                              f.cmdClearSubError,
                              f.tmrSendData,
                              f.tmrReceiveTimeOut,
                              f.tmrReConnectTimeOut,
                              f.Winsock1};
}

// The logic of the main window: its monitor state and its event handlers.
// The constructor binds every handler to its control's event.
class frmTolvane {
public:
    // Counters that a failing device drives for as long as the tool runs:
    // they count past 32767, so that their overflow can never stop the
    // reconnect nor the record of faults and errors.
    using LongCount = std::int64_t;

    // The monitor state, in its order of declaration; all zero at creation.
    struct MonitorState {
        LongCount intReConnectTimeOutCount = 0;
        LongCount intWinsockErrorCount = 0;
        LongCount intReceiveTimeOutCount = 0;
        LongCount intSubErrorCount = 0;
        LongCount intCheckFaultCount = 0;
        Single sngTargetValue = 0.0f;
        Single sngValueRange = 0.0f;
        Integer blnReadyToSend = 0;  // -1 true, 0 false
    };

    static constexpr Long kRunColourDark = 128;  // &H00000080
    static constexpr Long kRunColourLit = 255;   // &H000000FF
    // The reply handler empties Receive once it holds more lines than this.
    static constexpr int kReceiveListLimit = 100;

    explicit frmTolvane(frmTolvaneControls controls);
    frmTolvane(const frmTolvane&) = delete;
    frmTolvane& operator=(const frmTolvane&) = delete;

    const MonitorState& State() const { return s_; }
    // The controls the logic is bound to.
    frmTolvaneControls& Controls() { return c_; }

    // Those who watch the monitor besides its window (a recording, metrics).
    // An observer added is told the settings in force at once. An observer's
    // failure (an exception) never reaches the monitor's handlers: it is
    // counted, said on stderr, and the other observers are told as ever.
    void AddObserver(IMonitorObserver* observer);
    void RemoveObserver(IMonitorObserver* observer);

    // What a tick of chkWithCR appends to the request: CR unless the
    // operator chose otherwise. The choice is the monitor's own state, not
    // read back from the box.
    void ChooseLineEnding(LineEnding ending);
    LineEnding ChosenLineEnding() const { return lineEnding_; }
    // The settings in force (see MonitorSettings).
    const MonitorSettings& Settings() const { return settings_; }
    // The run's figures and its record of round trips, time-outs and errors.
    const RunStatistics& Statistics() const { return stats_; }
    // How many of the latest events the run's record of round trips keeps
    // (see RoundTripRecord::Capacity): a program that plots none keeps few.
    void KeepRoundTripEvents(std::size_t events) { stats_.record.Capacity(events); }
    // How often an observer has failed.
    std::uint64_t ObserverFailures() const { return observerFailures_; }

    // How requests are written and replies read, for devices that answer
    // otherwise (see ReplyRules); none of it is in force until given. A
    // change of the frame end drops a frame that is part-way in.
    void SetReplyRules(ReplyRules rules);
    const ReplyRules& Rules() const { return rules_; }
    // The number in a reply as the value test reads it: by the value pattern
    // when there is one, else its first seven characters. A run-time error
    // when there is none.
    Single ReadValue(std::string_view reply) const;

    // Start-up and shut-down.
    void Form_Load();
    void Form_Unload(Integer& Cancel);

    // Connection control.
    void chkConnect_Click();
    void tmrReConnectTimeOut_Timer();
    void Winsock1_Connect();
    void Winsock1_Error(WinsockErrorArgs& args);
    void Winsock1_Close();

    // Polling cycle.
    void tmrSendData_Timer();
    void tmrReceiveTimeOut_Timer();

    // Reply handling and value test.
    void Winsock1_DataArrival(Long bytesTotal);
    void chkTolvane_Click();

    // Timing adjustment.
    void cmdChangeTimeInterval_Click();
    void cmdChangeTimeOut_Click();

    // Clear commands.
    void cmdClearReceive_Click();
    void cmdClearCheckFault_Click();
    void cmdClearReConnectTimeOut_Click();
    void cmdClearReceiveTimeOut_Click();
    void cmdWinsockError_Click();
    void cmdClearSubError_Click();

private:
    void BindHandlers();
    // Drops the connection through the switch, logs, lets queued events run,
    // and reopens it through the switch.
    void ForceReconnect(const std::function<void()>& log);
    void WinsockFailure(Integer number, const std::string& reason, RoundTripPoint::Kind kind);
    // The band the value test uses, since when, and whether the fields say otherwise.
    std::string BandText() const;
    LineNote CheckFaultNote(LineNote note) const;
    // The run indicator's tooltip.
    std::string RunDetails() const;
    std::string DateTimeText() const;
    // A line's note, written at the given moment.
    LineNote Note(std::int64_t epochMs, std::string roundTrip = {}, std::string reason = {}) const;
    // The address and port the client is given, "127.0.0.1:10000" or "[::1]:10000".
    std::string Peer() const;
    void SubError(const std::string& where, const std::string& description, const std::string* data);
    // The round trip of the data just read, when it is the first reply to
    // the latest request; -1 otherwise.
    std::int64_t PairedRoundTrip();
    // The reply handler with a frame end: each complete frame is a reply.
    void FramedDataArrival();
    // A reply, read whole: its line, its tests.
    void ReplyArrived(const std::string& reply, std::int64_t roundTrip);
    // A Check Fault line of the value test or the expected reply.
    void CheckFaultLine(const std::string& text, LineNote note, std::int64_t epochMs);
    // Appends a line to one of the lists and tells the observers.
    void AddLine(LogList which, IListBox& list, const std::string& line, const LineNote& note, std::int64_t epochMs);
    // The settings in force now.
    MonitorSettings CurrentSettings() const;
    // Tells the observers of the settings in force when they have changed
    // (changed: they have, in a piece already set in settings_).
    void SettingsMayHaveChanged(bool changed = false);
    // Tells each observer, f(observer). An observer that fails is left out of
    // this event: its failure never reaches the handler that told it.
    template <class F>
    void Tell(F&& f) noexcept {
        for (IMonitorObserver* o : observers_) {
            try {
                f(*o);
            } catch (const std::exception& e) { ObserverFailed(e.what()); } catch (...) {
                ObserverFailed("an error of no description");
            }
        }
    }
    // The same with the moment of the event, read only when someone listens.
    template <class F>
    void TellNow(F&& f) noexcept {
        if (observers_.empty()) return;
        const std::int64_t now = c_.Clock.EpochMs();
        Tell([&](IMonitorObserver& o) { f(o, now); });
    }
    void ObserverFailed(const char* what) noexcept;

    frmTolvaneControls c_;
    MonitorState s_;
    RunStatistics stats_;
    bool reconnecting_ = false;         // inside a forced reconnect
    std::int64_t pairedSentAtUs_ = -1;  // the send the latest round trip was measured from
    LineEnding lineEnding_ = LineEnding::CR;
    bool connected_ = false;          // a Connect event came and the switch has not closed since
    bool lastRequestTicked_ = false;  // whether the latest request had its line end
    std::int64_t bandSinceMs_ = -1;   // when the value test's band was latched
    MonitorSettings settings_;        // as last told to the observers
    std::string attemptHost_;         // the latest attempt's address and port
    Long attemptPort_ = 0;
    std::vector<IMonitorObserver*> observers_;
    std::uint64_t observerFailures_ = 0;
    ReplyRules rules_;
    std::unique_ptr<ReplyFramer> framer_;  // with a frame end
    std::int64_t frameTrip_ = -1;          // the round trip of the frame part-way in
};

// A field's number, for the unguarded handlers: a run-time error names the
// field and quotes its text, in the operator's words.
Integer FieldInteger(const std::string& field, const std::string& text);
Single FieldSingle(const std::string& field, const std::string& text);
// Sets a timer's interval; a value the timer refuses is reported the same way.
void FieldInterval(const std::string& field, ITimer& timer, Long ms);

// The number a reply opens with, as the value test reads it: its first
// seven characters as a Single. A run-time error when they are no number.
Single ReplyValue(std::string_view reply);

// The port in txtPort: 1 to 65535. Any other text raises a run-time error
// that names the field and quotes the text, in the operator's words.
Long PortFromText(const std::string& text);

}  // namespace tolvane
