#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QHelpEvent>
#include <QLineSeries>
#include <QMenu>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include "QtTestSupport.h"
#include "WindowFixture.h"
#include "platform/qt/LogView.h"
#include "platform/qt/RunIndicator.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::LoopbackDevice;
using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

class RunWindow : public testsupport::WindowTest {
protected:
    static QString Description(QWidget* list, int row) {
        QAccessibleInterface* item = QAccessible::queryAccessibleInterface(list)->child(row);
        return item ? item->text(QAccessible::Description) : QString();
    }
};

}  // namespace

TEST_F(RunWindow, EachReplyCarriesItsRoundTripAgainstADeviceThatTakes50Ms) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "42.5\r\n", 50);
    Open(device.Port(), "100", "1000");
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 4; }, 10000));
    TickConnect();
    const QRegularExpression pattern(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}, round trip (\\d+\\.\\d{3}) ms$"));
    for (int row = 0; row < ui().lstReceive->Count(); ++row) {
        const QString description = Description(ui().lstReceive, row);
        const auto match = pattern.match(description);
        ASSERT_TRUE(match.hasMatch()) << description.toStdString();
        const double ms = match.captured(1).toDouble();
        EXPECT_GE(ms, 49.0) << row;
        EXPECT_LE(ms, 150.0) << row;
        EXPECT_EQ(ui().lstReceive->NoteText(row), description) << "the tooltip says the same";
    }
    // The run indicator's details are the run's figures.
    const QString figures = QAccessible::queryAccessibleInterface(ui().shpRun)->text(QAccessible::Description);
    EXPECT_TRUE(figures.startsWith("Since the window opened:\n  requests ")) << figures.toStdString();
    EXPECT_TRUE(figures.contains("availability 100.00 %")) << figures.toStdString();
    EXPECT_EQ(ui().shpRun->Details(), figures);
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(RunWindow, ATooltipShowsTheLinesNote) {
    Open(1);
    ui().lstWinsockError->AddLine("01:9:14:05:09", "14:05:09.123\x1f\x1f" "10061: Connection refused");
    Spin(50);
    QWidget* viewport = ui().lstWinsockError->viewport();
    const QPoint at = ui().lstWinsockError->RowRect(0).center();
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    EXPECT_EQ(QToolTip::text(), "14:05:09.123, 10061: Connection refused");
    EXPECT_EQ(Description(ui().lstWinsockError, 0), "14:05:09.123, 10061: Connection refused");
    QToolTip::hideText();
}

TEST_F(RunWindow, TheLineEndOnTheWire) {
    const struct {
        const char* ending;
        QByteArray bytes;
    } cases[] = {{"LF", "19256\n"}, {"CRLF", "19256\r\n"}, {"CR", "19256\r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        qt::MainWindow w;
        LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\n");
        w.Form().txtInterval->setText("50");
        w.Load();
        w.show();
        w.Form().txtIP->setText("127.0.0.1");
        w.Form().txtPort->setText(QString::number(device.Port()));
        QAction* choice = nullptr;
        for (QAction* a : w.LineEndingMenu()->actions())
            if (a->text() == c.ending) choice = a;
        ASSERT_NE(choice, nullptr);
        choice->trigger();
        EXPECT_EQ(w.Form().chkWithCR->text(), c.ending) << "the caption names the choice";
        EXPECT_TRUE(choice->isChecked());
        w.Form().chkWithCR->click();
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return device.requestsMs.size() >= 2; }, 10000));
        w.Form().chkConnect->click();
        EXPECT_TRUE(device.received.startsWith(c.bytes + c.bytes)) << device.received.toStdString();
    }
}

TEST_F(RunWindow, TheRoundTripsWindow) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\r\n", 5);
    Open(device.Port(), "20", "1000");
    EXPECT_EQ(window.RoundTrips(), nullptr);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    qt::RoundTripsWindow* plot = window.RoundTrips();
    ASSERT_NE(plot, nullptr) << "Ctrl+R opens it";
    EXPECT_TRUE(plot->isVisible());
    EXPECT_EQ(plot->windowModality(), Qt::NonModal);
    EXPECT_EQ(plot->windowTitle(), "Round trips");
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(window.RoundTrips(), plot) << "one at a time";

    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.replies >= 20; }, 10000));
    const int before = plot->Redraws();
    Spin(1000);
    const int redraws = plot->Redraws() - before;
    EXPECT_GE(redraws, 2);
    EXPECT_LE(redraws, 6) << "at most 4 a second, with a margin";
    plot->Refresh();
    EXPECT_GE(plot->Series().count(), 2);
    EXPECT_TRUE(plot->FiguresText().contains("requests ")) << plot->FiguresText().toStdString();

    // Closed, it draws nothing and the monitor goes on.
    plot->close();
    EXPECT_TRUE(WaitUntil([&] { return window.RoundTrips() == nullptr; }, 2000));
    const auto replies = window.Logic().Statistics().sinceOpen.replies;
    EXPECT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.replies > replies + 5; }, 5000));
    EXPECT_TRUE(ui().chkConnect->isChecked());

    // Time-outs are marked on the time axis of a window opened later.
    device.SetMode(LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.timeOuts >= 1; }, 5000));
    TickConnect();
    plot = window.OpenRoundTrips();
    EXPECT_GE(plot->TimeOuts().count(), 1);
    EXPECT_EQ(plot->TimeOuts().at(0).y(), 0.0);
    EXPECT_TRUE(errors.errors.empty());
}
