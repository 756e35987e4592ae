// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/Conversions.h"

// What the window's logic calls: the controls of the window, its timers, the
// TCP client, the clock and the application. The logic sees the platform only
// through these interfaces; one implementation runs on Qt, another simulates
// the platform with a virtual clock for tests.
namespace tolvane {

// An event handler, bound by name so that errors can say where they came from.
template <class... Args>
struct Event {
    std::string name;
    std::function<void(Args...)> fn;
    explicit operator bool() const { return static_cast<bool>(fn); }
};
using Handler = Event<>;

class ITextField {
public:
    virtual ~ITextField() = default;
    virtual std::string Text() const = 0;
    virtual void Text(const std::string& text) = 0;
};

// Value 0 unticked, 1 ticked. Assigning a different Value runs the Click
// handler to its end before the assignment returns, also while disabled; a
// run-time error raised in it leaves the assignment. Assigning the same Value
// runs nothing. An operator's change flips Value and then runs the handler.
class ICheckBox {
public:
    virtual ~ICheckBox() = default;
    virtual std::string Caption() const = 0;
    virtual int Value() const = 0;
    virtual void Value(int value) = 0;
    virtual bool Enabled() const = 0;
    virtual void Enabled(bool enabled) = 0;
    virtual void OnClick(Handler handler) = 0;
    // What the box's tooltip says, asked for only when it is shown.
    virtual void Details(std::function<std::string()> text) = 0;
    // The operator clicks the box: ignored while it is disabled; otherwise it
    // flips Value and runs the handler as the operator's input runs it on
    // this platform.
    virtual void Click() = 0;
};

class ICommandButton {
public:
    virtual ~ICommandButton() = default;
    virtual void OnClick(Handler handler) = 0;
    // The operator clicks the button: its handler runs as the operator's
    // input runs it on this platform (in the window, an error is shown and
    // the window goes on).
    virtual void Click() = 0;
};

// What a log line says beyond its own text, shown as the line's tooltip and
// accessible description: when it was written, to the millisecond, and where
// it has them, the round trip of the reply and the reason for the event.
struct LineNote {
    std::string time;       // time of day, "14:05:09.123"
    std::string roundTrip;  // in ms to the microsecond, "0.213"; empty when none
    std::string reason;     // empty when none
    // The line continues the entry begun by the line before it (the lines
    // of a trapped error after its first): a list that drops its oldest
    // lines drops whole entries.
    bool continuation = false;
    // The line's moment in ms since 1970-01-01 00:00 UTC; -1 when unknown.
    std::int64_t epochMs = -1;
};

// A list of lines in the order they were appended; never sorted.
class IListBox {
public:
    virtual ~IListBox() = default;
    virtual void AddItem(const std::string& line) = 0;
    virtual void AddItem(const std::string& line, const LineNote& note) = 0;
    // The note of a line; all empty for a line added without one.
    virtual LineNote Note(int index) const = 0;
    virtual void Clear() = 0;
    virtual int ListCount() const = 0;
    virtual std::string List(int index) const = 0;
    // -1 when no line is selected. Setting it selects that line and scrolls it into view.
    virtual int ListIndex() const = 0;
    virtual void ListIndex(int index) = 0;
};

// Ticks every Interval ms while enabled, the first tick one Interval after it
// was enabled. Enabling a running timer does not restart it. A negative
// Interval raises "Invalid property value"; an Interval of 0 leaves the timer
// idle. A changed Interval takes effect at once: a running timer goes on at
// the new period.
class ITimer {
public:
    virtual ~ITimer() = default;
    virtual bool Enabled() const = 0;
    virtual void Enabled(bool enabled) = 0;
    virtual Long Interval() const = 0;
    virtual void Interval(Long ms) = 0;
    virtual void OnTimer(Handler handler) = 0;
};

// A filled shape; colours as &H00BBGGRR values.
class IShape {
public:
    virtual ~IShape() = default;
    virtual Long FillColor() const = 0;
    virtual void FillColor(Long colour) = 0;
    // What the shape's tooltip and accessible description say, asked for
    // only when they are shown or read.
    virtual void Details(std::function<std::string()> text) = 0;
};

class IWindow {
public:
    virtual ~IWindow() = default;
    virtual std::string Caption() const = 0;
    virtual void Caption(const std::string& caption) = 0;
    virtual void OnLoad(Handler handler) = 0;
    // The argument is the cancel flag.
    virtual void OnUnload(Event<Integer&> handler) = 0;
};

// The application: pending-event processing and the program's own version.
class IApp {
public:
    virtual ~IApp() = default;
    // Runs the handlers of every event already queued before it returns.
    virtual void DoEvents() = 0;
    virtual Integer Major() const = 0;
    virtual Integer Minor() const = 0;
    virtual Integer Revision() const = 0;
};

// The system clock: today's date and the time of day as the platform writes them.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::string DateText() const = 0;
    virtual std::string TimeText() const = 0;
    // Now, in ms since 1970-01-01 00:00 UTC.
    virtual std::int64_t EpochMs() const = 0;
    // The local time of day of a moment, 24-hour, with ms: "14:05:09.123".
    virtual std::string TimeOfDay(std::int64_t epochMs) const = 0;
};

// The client's published state numbers.
enum WinsockState : Integer {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,
    sckError = 9,
};

// The arguments of the client's Error event.
struct WinsockErrorArgs {
    Integer Number = 0;
    std::string Description;
    Long Scode = 0;
    std::string Source;
    std::string HelpFile;
    Long HelpContext = 0;
    bool CancelDisplay = false;
};

// The TCP client. Connect returns at once; the outcome comes later as the
// Connect or the Error event. Events are raised through the event loop, never
// from inside Connect, Close or SendData, and none of a closed connection or
// attempt is raised after Close. Text goes out one byte per character and
// comes back one character per byte (Latin-1 on the wire, UTF-8 here).
class ITcpClient {
public:
    virtual ~ITcpClient() = default;
    virtual std::string RemoteHost() const = 0;
    virtual void RemoteHost(const std::string& host) = 0;
    virtual Long RemotePort() const = 0;
    // Ports outside 1..65535 raise "Invalid property value".
    virtual void RemotePort(Long port) = 0;
    virtual void Connect() = 0;
    // Ends the connection or the attempt; State then reads 0.
    virtual void Close() = 0;
    virtual Integer State() const = 0;
    // Queues the text for sending; raises a run-time error when it cannot.
    virtual void SendData(const std::string& data) = 0;
    // All data received and not yet read, as text.
    virtual void GetData(std::string& data) = 0;
    virtual Long LocalPort() const = 0;
    // When the text of the latest SendData was handed to the socket, and when
    // the first of the data the latest GetData returned was read from the
    // socket, in µs on a monotonic clock; -1 before the first.
    virtual std::int64_t SentAtUs() const = 0;
    virtual std::int64_t ReceivedAtUs() const = 0;

    virtual void OnConnect(Handler handler) = 0;
    virtual void OnDataArrival(Event<Long> handler) = 0;
    virtual void OnError(Event<WinsockErrorArgs&> handler) = 0;
    // The device closed the connection: State reads 8 until Close is called.
    virtual void OnClose(Handler handler) = 0;
};

}  // namespace tolvane
