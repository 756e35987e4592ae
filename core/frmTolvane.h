#pragma once
#include <cstdint>
#include <functional>
#include <string>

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

// The logic of the main window: its monitor state and its event handlers.
// The constructor binds every handler to its control's event.
class frmTolvane {
public:
    // Counters that a failing device drives for as long as the tool runs:
    // they count past 32767 so that their overflow can never stop the reconnect.
    using LongCount = std::int64_t;

    // The monitor state, in its order of declaration; all zero at creation.
    struct MonitorState {
        LongCount intReConnectTimeOutCount = 0;
        LongCount intWinsockErrorCount = 0;
        LongCount intReceiveTimeOutCount = 0;
        Integer intSubErrorCount = 0;
        Integer intCheckFaultCount = 0;
        Single sngTargetValue = 0.0f;
        Single sngValueRange = 0.0f;
        Integer blnReadyToSend = 0;  // -1 true, 0 false
    };

    static constexpr Long kRunColourDark = 128;  // &H00000080
    static constexpr Long kRunColourLit = 255;   // &H000000FF

    explicit frmTolvane(frmTolvaneControls controls);
    frmTolvane(const frmTolvane&) = delete;
    frmTolvane& operator=(const frmTolvane&) = delete;

    const MonitorState& State() const { return s_; }
    // The run's figures and its record of round trips, time-outs and errors.
    const RunStatistics& Statistics() const { return stats_; }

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
    void WinsockFailure(const std::string& reason, RoundTripPoint::Kind kind);
    std::string DateTimeText() const;
    // A line's note, written at the given moment.
    LineNote Note(std::int64_t epochMs, std::string roundTrip = {}, std::string reason = {}) const;
    // The address and port the client is given, "127.0.0.1:10000" or "[::1]:10000".
    std::string Peer() const;
    void SubError(const std::string& where, const std::string& description, const std::string* data);

    frmTolvaneControls c_;
    MonitorState s_;
    RunStatistics stats_;
    bool reconnecting_ = false;          // inside a forced reconnect
    std::int64_t pairedSentAtUs_ = -1;   // the send the latest round trip was measured from
};

// What a tick of chkWithCR appends to the request, by the box's caption:
// "LF", "CRLF", or a carriage return for "CR" and any other.
std::string LineEnding(const std::string& caption);

// The port in txtPort: 1 to 65535. Any other text raises a run-time error
// that names the field and quotes the text, in the operator's words.
Long PortFromText(const std::string& text);

}  // namespace tolvane
