// SPDX-License-Identifier: Apache-2.0
// Devices that answer otherwise, each case against the device simulator
// through the window's real client: requests in hex, replies in bytes, the
// value by a pattern, expected replies and framed replies.
#include <QTemporaryDir>

#include "E2eSupport.h"
#include "RecordingFile.h"
#include "base/Conversions.h"
#include "core/ApplyOptions.h"
#include "core/ReplyPattern.h"
#include "ui/ReplyMenus.h"

using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

// What the lines of a list show after " ==>", or after the stamp of a Check Fault line.
QStringList Shown(const tolvane::qt::LogView* list, const QString& after) {
    QStringList shown;
    for (int row = 0; row < list->Count(); ++row) {
        const QString text = tolvane::qt::LogView::ShownText(list->LineBytes(row));
        const qsizetype at = text.indexOf(after);
        if (at >= 0) shown << text.mid(at + after.size());
    }
    return shown;
}

}  // namespace

class DeviceThatAnswersOtherwise : public Operator {
protected:
    // Takes the options as the command line gives them to the window.
    void Options(const std::vector<std::pair<const char*, const char*>>& given) {
        tolvane::LinkOptions o;
        for (const auto& [name, value] : given) tolvane::TakeLinkOption(o, name, value);
        tolvane::ApplyLinkOptions(o, window.Logic().Controls(), window.Logic());
    }
    QTemporaryDir dir{QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/answer-otherwise-XXXXXX")};
};

// Hex in the request field's menu: the bytes go out exactly as given.
TEST_F(DeviceThatAnswersOtherwise, ARequestInHexGoesOutAsItsBytes) {
    const struct {
        const char* hex;
        std::string bytes;
    } cases[] = {
        {"02 31 39 32 35 36 03",
         "\x02"
         "19256\x03"},
        {"00FF7F", std::string("\0\xff\x7f", 3)},
        {"C3 A9 E9", "\xc3\xa9\xe9"},  // bytes that would be UTF-8 go out as they are
    };
    window.ReplyChoices()->HexAction()->trigger();
    EXPECT_TRUE(window.Logic().Rules().requestHex);
    EXPECT_FALSE(window.ReplyChoices()->RequestTip().isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        DevSim sim({"--answer", "fixed:OK"});
        ASSERT_TRUE(sim.Started());
        Type(ui().txtSendData, c.hex);
        ConnectTo(sim, "50");
        ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") >= 3; }, 10000));
        Click(ui().chkConnect);
        const std::vector<std::string> requests = sim.Requests();
        ASSERT_GE(requests.size(), 3u);
        for (const std::string& r : requests) EXPECT_EQ(r, c.bytes);
    }
    EXPECT_TRUE(errors.errors.empty());
}

// Replies in bytes show as <xNN> and are recorded exactly; Copy line
// copies the reply as it came.
TEST_F(DeviceThatAnswersOtherwise, BytesInShowAsTheirValuesAndAreRecordedExactly) {
    DevSim sim({"--answer", "hex:02 34 32 FF 00 03 0D 0A"});
    ASSERT_TRUE(sim.Started());
    const QString file = dir.filePath("run.tolvane");
    window.StartRecording(file);
    ConnectTo(sim, "50");
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceive) >= 3; }, 10000));
    Click(ui().chkConnect);
    window.StopRecording();
    for (const QString& shown : Shown(ui().lstReceive, " ==>")) EXPECT_EQ(shown, "<x02>42<xFF><x00><x03><CR><LF>");
    // The line and the recording keep the reply's text as the client reads
    // it, a character a byte: FF is the character U+00FF.
    const std::string reply =
        tolvane::Utf8FromLatin1(std::string("\x02"
                                            "42\xff\0\x03\r\n",
                                            8));
    EXPECT_EQ(ui().lstReceive->LineBytes(0).substr(ui().lstReceive->LineBytes(0).find("==>") + 3), reply);
    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Text("SELECT DISTINCT hex(data) FROM exchanges WHERE direction = 'reply'"),
              tolvane::HexText(reply));
    EXPECT_EQ(recording.Number("SELECT count(DISTINCT hex(data)) FROM exchanges WHERE direction = 'reply'"), 1);
}

// The value by a pattern against the band: inside, outside, no match.
TEST_F(DeviceThatAnswersOtherwise, ThePatternsValueAgainstTheBand) {
    DevSim sim({"--answer", "list:VAL=42.5,VAL=50,ERR", "--crlf"});
    ASSERT_TRUE(sim.Started());
    ASSERT_TRUE(window.ReplyChoices()->SetValuePattern("VAL=([-+0-9.]+)").isEmpty());
    EXPECT_TRUE(window.ReplyChoices()->ValueTip().contains("VAL=([-+0-9.]+)"));
    EXPECT_EQ(window.ReplyChoices()->SetValuePattern("VAL=("),
              "\"VAL=(\" is not a pattern: missing closing parenthesis (at 5)");
    // The menu's choice asks for the pattern, the one in force filled in.
    QString asked;
    window.ReplyChoices()->SetPatternAsker([&](const QString& current) {
        asked = current;
        return std::optional<QString>(current);
    });
    window.ReplyChoices()->ValuePatternAction()->trigger();
    EXPECT_EQ(asked, "VAL=([-+0-9.]+)");
    Type(ui().txtTolvane, "42");
    Type(ui().txtValueRange, "1");
    Click(ui().chkTolvane);
    ConnectTo(sim, "30");
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceive) >= 9; }, 10000));
    Click(ui().chkConnect);
    Spin(100);
    const int replies = Count(ui().lstReceive);
    QStringList tails;
    for (const QString& line : Lines(ui().lstCheckFault)) tails << line.section(QStringLiteral(": "), 2);
    // Every third reply is 50 and every third no match; 42.5 passes.
    EXPECT_EQ(tails.count("50"), (replies + 1) / 3);
    EXPECT_EQ(tails.count("no value: ERR\r\n"), replies / 3);
    EXPECT_EQ(tails.size(), tails.count("50") + tails.count("no value: ERR\r\n"));
    EXPECT_TRUE(Lines(ui().lstSubError).isEmpty());
    EXPECT_TRUE(errors.errors.empty());
}

// Expected replies: each one that does not match is a line of Check Fault,
// counted, and recorded as its own event.
TEST_F(DeviceThatAnswersOtherwise, ExpectFaultsAreCountedListedAndRecorded) {
    DevSim sim({"--answer", "list:OK 1,ERR 2", "--crlf"});
    ASSERT_TRUE(sim.Started());
    Options({{"--expect", "^OK"}});
    const QString file = dir.filePath("expect.tolvane");
    window.StartRecording(file);
    ConnectTo(sim, "30");
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceive) >= 6; }, 10000));
    Click(ui().chkConnect);
    Spin(100);
    window.StopRecording();
    const int replies = Count(ui().lstReceive);
    const QStringList lines = Lines(ui().lstCheckFault);
    ASSERT_EQ(lines.size(), replies / 2);
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].startsWith(QString("%1: ").arg(i + 1, 2, 10, QChar('0')))) << lines[i].toStdString();
        EXPECT_TRUE(lines[i].endsWith(": no match: ERR 2\r\n")) << lines[i].toStdString();
    }
    EXPECT_EQ(window.Logic().Statistics().sinceOpen.expectFaults, lines.size());
    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Number("SELECT count(*) FROM events WHERE kind = 'expect_fault'"), lines.size());
    EXPECT_EQ(recording.Text("SELECT DISTINCT description FROM events WHERE kind = 'expect_fault'"),
              "no match for ^OK");
}

// Framed replies, whatever the network does to them: the simulator splits
// and joins its replies, and each frame is one line, one round trip.
TEST_F(DeviceThatAnswersOtherwise, FramedRepliesAreJoinedAndSplitWhateverTheNetworkDoes) {
    const struct {
        const char* name;
        const char* end;
        QStringList answer;
        QString shown;
    } cases[] = {
        {"STX ETX", "03", {"--answer", "fixed:42.5", "--template", "\\x02%s\\x03"}, "<x02>42.5<x03>"},
        {"CR LF", "0D0A", {"--answer", "fixed:42.5", "--crlf"}, "42.5<CR><LF>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui().lstReceive->Clear();
        QStringList args = c.answer;
        args << "--p-split"
             << "0.3"
             << "--split-at"
             << "2"
             << "--split-gap-ms"
             << "5"
             << "--p-join"
             << "0.2"
             << "--seed"
             << "5";
        DevSim sim(args);
        ASSERT_TRUE(sim.Started());
        Options({{"--reply-end", c.end}});
        const auto repliesBefore = window.Logic().Statistics().sinceOpen.replies;
        ConnectTo(sim, "20");
        ASSERT_TRUE(
            WaitUntil([&] { return sim.Count("fault", "split") >= 3 && sim.Count("fault", "join") >= 3; }, 15000));
        // The faults stop; once the monitor has read all the device wrote,
        // each frame was one reply: a split one once, a joined write twice.
        sim.StopFaults();
        auto frames = [&] { return sim.Count("reply") - sim.Count("fault", "split") + sim.Count("fault", "join"); };
        auto replies = [&] { return window.Logic().Statistics().sinceOpen.replies - repliesBefore; };
        EXPECT_TRUE(WaitUntil([&] { return replies() == frames(); }, 5000)) << replies() << " vs " << frames();
        Click(ui().chkConnect);
        const QStringList shown = Shown(ui().lstReceive, " ==>");
        ASSERT_FALSE(shown.isEmpty());
        for (const QString& s : shown) EXPECT_EQ(s, c.shown);
    }
    EXPECT_TRUE(Lines(ui().lstSubError).isEmpty());
    EXPECT_TRUE(errors.errors.empty());
}
