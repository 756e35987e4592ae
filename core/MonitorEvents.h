// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/LineEnding.h"
#include "platform/Controls.h"

// What the monitor tells those who watch it besides its window: the
// recording, the headless probe's event lines and its metrics. Every event
// carries its moment in ms since 1970-01-01 00:00 UTC, read once for the
// event (the same moment as its lines' notes).
namespace tolvane {

// The six lists, by the names a recording and the probe give them.
enum class LogList : std::uint8_t { Receive, CheckFault, ReconnectTimeOut, ReceiveTimeOut, WinsockError, SubError };
inline constexpr int kLogLists = 6;
// "Receive", "CheckFault", "ReconnectTimeOut", "ReceiveTimeOut", "WinsockError", "SubError".
std::string_view LogListName(LogList list);

// The settings in force: those of the window's fields that the handlers
// have taken up (the address and port at the latest attempt, the request at
// the latest send), the chosen line end, the two timers' intervals and the
// value test with the band latched when it was armed.
struct MonitorSettings {
    std::string host;
    Long port = 0;  // 0 before the first attempt
    std::string request;
    bool lineEndTicked = false;
    LineEnding lineEnding = LineEnding::CR;
    Long intervalMs = 0;
    Long timeOutMs = 0;
    bool valueTest = false;
    Single target = 0.0f;
    Single tolerance = 0.0f;

    bool operator==(const MonitorSettings&) const = default;
};

class IMonitorObserver {
public:
    virtual ~IMonitorObserver() = default;

    // A line added to one of the lists, with its note, as the list shows it.
    virtual void LineAdded(LogList /*list*/, const std::string& /*line*/, const LineNote& /*note*/,
                           std::int64_t /*epochMs*/) {}
    // A request handed to the client, line end included.
    virtual void RequestSent(const std::string& /*request*/, std::int64_t /*epochMs*/) {}
    // A reply as read; its round trip in µs, -1 when it is paired with no request.
    virtual void ReplyReceived(const std::string& /*reply*/, std::int64_t /*roundTripUs*/, std::int64_t /*epochMs*/) {}
    virtual void ReceiveTimedOut(std::int64_t /*epochMs*/) {}
    // A client error, with its number and description (a reset of an
    // established connection is 10054).
    virtual void SocketError(Integer /*number*/, const std::string& /*description*/, std::int64_t /*epochMs*/) {}
    virtual void DeviceClosed(std::int64_t /*epochMs*/) {}
    // A connection established, and one ended (by the operator, a time-out,
    // an error or a close).
    virtual void Connected(std::int64_t /*epochMs*/) {}
    virtual void Disconnected(std::int64_t /*epochMs*/) {}
    // Connect ticked by the operator (not by a reconnect): the figures since
    // Connect was ticked begin again here.
    virtual void ConnectTicked(std::int64_t /*epochMs*/) {}
    // A tick of the connection watchdog.
    virtual void WatchdogTicked(std::int64_t /*epochMs*/) {}
    // A reply tested against the band: its number, and whether it lay outside.
    // The number is NaN, and the test a fault, when the value pattern found
    // no number in the reply.
    virtual void ValueTested(Single /*value*/, bool /*fault*/, std::int64_t /*epochMs*/) {}
    // The number the value pattern found in a reply (with a value pattern
    // only, whether or not the value test is on).
    virtual void ValueFound(Single /*value*/, std::int64_t /*epochMs*/) {}
    // A reply that the expected pattern does not match, and why ("no match
    // for PATTERN", or the pattern gave up).
    virtual void ExpectFault(const std::string& /*reply*/, const std::string& /*reason*/, std::int64_t /*epochMs*/) {}
    // The settings in force, first when the monitor starts watching and then
    // at each change.
    virtual void SettingsChanged(const MonitorSettings& /*settings*/, std::int64_t /*epochMs*/) {}

    // A line or two for the run indicator's tooltip (a recording's state);
    // empty when there is nothing to say.
    virtual std::string StatusText() const { return {}; }
};

}  // namespace tolvane
