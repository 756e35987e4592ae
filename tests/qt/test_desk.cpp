// SPDX-License-Identifier: Apache-2.0
// The operator's desk: remembered settings, a window that grows, the Round
// trips window on the screen and its saved plot, and notifications.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLineSeries>
#include <QLocale>
#include <QLogValueAxis>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cmath>
#include <memory>

#include "QtTestSupport.h"
#include "WindowFixture.h"
#include "core/RunStatistics.h"
#include "platform/widgets/LogView.h"
#include "roundtrips/RoundTripsWindow.h"
#include "ui/MainWindow.h"
#include "ui/Options.h"
#include "ui/RememberedSettings.h"
#include "ui/ReplyMenus.h"
#include "ui/StartWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::WaitUntil;

namespace {

// Every named control's place, by name.
QMap<QString, QRect> Places(QWidget& window) {
    QMap<QString, QRect> places;
    for (QWidget* w : window.findChildren<QWidget*>())
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            places.insert(w->objectName(), w->geometry());
    return places;
}

// Asks the window system for a new place and size of the window, and waits
// until the window has it.
bool Reshape(QWidget& window, const QRect& g) {
    window.windowHandle()->setGeometry(g);
    return WaitUntil([&] { return window.geometry() == g; }, 5000);
}

// Types into a field as the operator would: all of it selected, then the text.
void Type(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
}

// The window as the program starts it, with the user's configuration folder
// of the test's own.
class Remembered : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        kept = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
    void TearDown() override {
        if (kept.isNull()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", kept);
    }

    struct Started {
        Started(const WindowOptions& options) {
            if (options.remember) settings = std::make_unique<qt::RememberedSettings>();
            window.Load();
            qt::StartWindow(window, options, settings.get());
            window.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        }
        Ui::frmTolvane& ui() { return window.Form(); }
        std::unique_ptr<qt::RememberedSettings> settings;  // outlives the window
        qt::MainWindow window;
    };

    // Triggers the action of a file dialog, and answers the dialog when it
    // opens: notes the folder it opens in, then chooses `file` (or cancels).
    QString Answer(QAction* action, const QString& file) {
        QString opened;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            poll.stop();
            opened = dialog->directory().absolutePath();
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(file);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
        poll.start();
        action->trigger();
        return opened;
    }

    QTemporaryDir config;
    QByteArray kept;
    testsupport::ErrorRecorder errors;
};

}  // namespace

// Left as the operator left it: the fields, the line end, the two timers, the
// place and size, and the folder of the Record dialog; --defaults starts from
// the defined settings and an option wins over what was remembered.
TEST_F(Remembered, TheWindowStartsAsItWasLeft) {
    const QString file = config.filePath("tolvane/tolvane.conf");
    qt::MainWindow defined;  // as the window defines itself
    defined.Load();
    const QRect definedGeometry = defined.geometry();
    QTemporaryDir records;
    ASSERT_TRUE(records.isValid());
    ASSERT_TRUE(QDir(records.path()).mkdir("runs"));
    const QString runs = QDir(records.path()).filePath("runs");
    const QRect left(30, 40, 760, 540);
    // A request as the settings file might misread it: a lead the file's own
    // types use, a comma, quotes, a semicolon, a backslash and a blank at the end.
    const QString kRequest = QStringLiteral("@Variant(1), \"q\"; a\\b ");
    {
        Started first(WindowOptions{});
        Ui::frmTolvane& u = first.ui();
        // The first start is the defined one.
        for (QLineEdit* field : {u.txtIP, u.txtPort, u.txtSendData, u.txtInterval, u.txtReceiveTimeOut,
                                 u.txtNewInterval, u.txtNewReceiveTimeout, u.txtTolvane, u.txtValueRange})
            EXPECT_EQ(field->text(), defined.findChild<QLineEdit*>(field->objectName())->text())
                << field->objectName().toStdString();
        EXPECT_EQ(u.chkWithCR->text(), "CR");
        EXPECT_FALSE(u.chkWithCR->isChecked());
        EXPECT_EQ(first.window.geometry(), definedGeometry);
        EXPECT_EQ(Places(first.window), Places(defined));

        Type(u.txtIP, "127.0.0.1");
        Type(u.txtPort, "10123");
        Type(u.txtSendData, kRequest);
        Type(u.txtTolvane, "5");
        Type(u.txtValueRange, "2");
        Type(u.txtNewInterval, "250");
        QTest::keyClick(u.txtNewInterval, Qt::Key_Return);
        Type(u.txtNewReceiveTimeout, "3000");
        QTest::keyClick(u.txtNewReceiveTimeout, Qt::Key_Return);
        QMenu* endings = first.window.LineEndingMenu();
        endings->popup(u.chkWithCR->mapToGlobal(QPoint(2, 2)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(endings));
        QAction* lf = nullptr;
        for (QAction* a : endings->actions())
            if (a->text() == "LF") lf = a;
        ASSERT_TRUE(lf);
        QTest::mouseClick(endings, Qt::LeftButton, {}, endings->actionGeometry(lf).center());
        QTest::mouseClick(u.chkWithCR, Qt::LeftButton);
        ASSERT_TRUE(Reshape(first.window, left));
        EXPECT_EQ(Answer(first.window.RecordAction(), QDir(runs).filePath("night.tolvane")),
                  QDir::current().absolutePath())
            << "the first time, the current folder";
        EXPECT_TRUE(first.window.Recording());
        first.window.close();
    }
    ASSERT_TRUE(QFile::exists(file));

    // Again: as left.
    for (const bool portGiven : {false, true}) {
        SCOPED_TRACE(portGiven ? "with --port" : "as left");
        WindowOptions options;
        if (portGiven) options.link.port = 2222;
        Started again(options);
        Ui::frmTolvane& u = again.ui();
        EXPECT_EQ(u.txtIP->text(), "127.0.0.1");
        EXPECT_EQ(u.txtPort->text(), portGiven ? "2222" : "10123");
        EXPECT_EQ(u.txtSendData->text(), kRequest);
        EXPECT_EQ(u.txtTolvane->text(), "5");
        EXPECT_EQ(u.txtValueRange->text(), "2");
        EXPECT_EQ(again.window.SendTimer().Interval(), 250);
        EXPECT_EQ(again.window.ReceiveTimer().Interval(), 3000);
        EXPECT_EQ(u.txtNewInterval->text(), "250");
        EXPECT_EQ(u.txtNewReceiveTimeout->text(), "3000");
        EXPECT_EQ(u.chkWithCR->text(), "LF");
        EXPECT_TRUE(u.chkWithCR->isChecked());
        EXPECT_EQ(again.window.Logic().ChosenLineEnding(), LineEnding::LF);
        EXPECT_EQ(again.window.geometry(), left);
        EXPECT_EQ(Answer(again.window.RecordAction(), QString()), runs) << "the folder last chosen";
        if (portGiven) {
            // Kept as the window held it, and back as remembered for the next case.
            Type(u.txtPort, "10123");
        }
        again.window.close();
    }

    // --defaults: the defined settings and place, whatever was remembered.
    {
        WindowOptions options;
        options.defaults = true;
        Started plain(options);
        Ui::frmTolvane& u = plain.ui();
        EXPECT_EQ(u.txtIP->text(), defined.Form().txtIP->text());
        EXPECT_EQ(u.txtPort->text(), "10000");
        EXPECT_EQ(u.txtSendData->text(), "19256");
        EXPECT_EQ(u.chkWithCR->text(), "CR");
        EXPECT_FALSE(u.chkWithCR->isChecked());
        EXPECT_EQ(plain.window.SendTimer().Interval(), 500);
        EXPECT_EQ(plain.window.ReceiveTimer().Interval(), 5000);
        EXPECT_EQ(plain.window.geometry(), definedGeometry);
        EXPECT_EQ(Places(plain.window), Places(defined));
        plain.window.close();
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A remembered value that its option would refuse is left out, and the
// field keeps its defined text.
TEST_F(Remembered, AValueThatDoesNotPassIsLeftOut) {
    {
        QSettings file(config.filePath("tolvane/tolvane.conf"), QSettings::IniFormat);
        file.setValue("link/port", "abc");
        file.setValue("link/interval", "99999");
        file.setValue("link/request", "R1");
        file.setValue("link/lineEnding", "tab");
    }
    Started again(WindowOptions{});
    EXPECT_EQ(again.ui().txtPort->text(), "10000");
    EXPECT_EQ(again.window.SendTimer().Interval(), 500);
    EXPECT_EQ(again.ui().txtSendData->text(), "R1");
    EXPECT_EQ(again.ui().chkWithCR->text(), "CR");
    std::vector<std::string> leftOut;
    (void)again.settings->Link(leftOut);
    EXPECT_EQ(leftOut.size(), 3u);
}

// The rules for devices that answer otherwise come from the command line
// also when settings are remembered; a request in hex takes the place of
// the remembered request.
TEST_F(Remembered, TheCommandLinesRulesForRepliesAreTakenUp) {
    {
        QSettings file(config.filePath("tolvane/tolvane.conf"), QSettings::IniFormat);
        file.setValue("link/request", "R1");
    }
    const WindowOptions options = ParseWindowOptions(
        {"--request-hex", "02 31 03", "--value-pattern", "VAL=(\\d+)", "--expect", "^VAL=", "--reply-end", "03"});
    Started again(options);
    const ReplyRules& rules = again.window.Logic().Rules();
    EXPECT_TRUE(rules.requestHex);
    EXPECT_EQ(again.ui().txtSendData->text(), "02 31 03");
    ASSERT_TRUE(rules.valuePattern && rules.expect);
    EXPECT_EQ(rules.valuePattern->Text(), "VAL=(\\d+)");
    EXPECT_EQ(rules.expect->Text(), "^VAL=");
    EXPECT_EQ(rules.replyEnd, "\x03");
}

// What the tooltips of the request field and the Tolvane frame say of the
// choices in force, a screen reader hears in their descriptions, however
// the choice came: from the command line or from the menus.
TEST_F(Remembered, AScreenReaderHearsTheChoicesInForce) {
    auto described = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Description);
    };
    const QString request = "Request text sent at each interval";
    const struct {
        std::vector<std::string> args;
        bool hex, pattern;
    } cases[] = {
        {{"--no-remember"}, false, false},
        {{"--no-remember", "--request-hex", "02 31 03"}, true, false},
        {{"--no-remember", "--value-pattern", "VAL=(\\d+)"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
        Started s(ParseWindowOptions(c.args));
        qt::ReplyMenus& menus = *s.window.ReplyChoices();
        auto check = [&](bool hex, bool pattern) {
            const QString field = described(s.ui().txtSendData);
            EXPECT_EQ(hex, !menus.RequestTip().isEmpty());
            EXPECT_EQ(field, hex ? request + "\n" + menus.RequestTip() : request);
            const QString frame = described(s.ui().Frame3);
            EXPECT_EQ(pattern, !menus.ValueTip().isEmpty());
            EXPECT_EQ(frame, pattern ? menus.ValueTip() : QString());
        };
        check(c.hex, c.pattern);
        menus.SetHex(!c.hex);  // as Hex in the field's menu does
        check(!c.hex, c.pattern);
        menus.SetHex(c.hex);
        check(c.hex, c.pattern);
        ASSERT_TRUE(menus.SetValuePattern(c.pattern ? "" : "VAL=(\\d+)").isEmpty());
        check(c.hex, !c.pattern);
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A request the window held in hex comes back in hex, so that the same
// bytes go out; a request given on the command line takes its place.
TEST_F(Remembered, ARequestInHexStaysInHex) {
    {
        Started first(ParseWindowOptions({"--request-hex", "02 31 03"}));
        first.window.close();
    }
    const struct {
        std::vector<std::string> args;
        bool hex;
        const char* field;
    } cases[] = {
        {{}, true, "02 31 03"},
        {{"--request", "R2"}, false, "R2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Started again(ParseWindowOptions(c.args));
        EXPECT_EQ(again.window.Logic().Rules().requestHex, c.hex);
        EXPECT_EQ(again.ui().txtSendData->text(), c.field);
    }
    EXPECT_TRUE(errors.errors.empty());
}

// Made larger through the window system, the lists grow, Receive most, and
// the frames follow; at the defined size every control is where it was, and
// the window asks for no less than that size.
TEST(GrowingWindow, TheListsGrowAndTheDefinedSizeKeepsEveryPlace) {
    testsupport::ErrorRecorder errors;
    qt::MainWindow fixed;
    fixed.Load();
    qt::MainWindow window;
    window.AllowGrowing();
    window.Load();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize defined = fixed.size();
    const QMap<QString, QRect> definedPlaces = Places(fixed);
    EXPECT_EQ(window.size(), defined);
    EXPECT_EQ(Places(window), definedPlaces);
    EXPECT_EQ(window.minimumSize(), defined);
    EXPECT_EQ(window.windowHandle()->minimumSize(), defined) << "what the window system is told";
    EXPECT_GT(window.maximumWidth(), 4000);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);

    Ui::frmTolvane& u = window.Form();
    const int rowsBefore = u.lstReceive->RowsInView();
    const int wider = 240, taller = 180;
    ASSERT_TRUE(Reshape(window, QRect(window.geometry().topLeft(), defined + QSize(wider, taller))));
    EXPECT_GE(u.lstReceive->RowsInView(), rowsBefore + 5) << "Receive shows more lines";
    auto grew = [&](QWidget* w) { return w->size() - definedPlaces.value(w->objectName()).size(); };
    EXPECT_EQ(grew(u.Frame1_0), QSize(0, 0)) << "the settings keep their frame";
    EXPECT_EQ(grew(u.lstReceive).width(), wider);
    EXPECT_EQ(grew(u.Frame3).width(), wider);
    EXPECT_EQ(grew(u.lstCheckFault).width(), wider);
    EXPECT_EQ(grew(u.Frame2).width(), wider);
    const QList<QWidget*> status = {u.lstReConnectTimeOut, u.lstReceiveTimeOut, u.lstWinsockError, u.lstSubError};
    int widths = 0;
    for (QWidget* list : status) {
        SCOPED_TRACE(list->objectName().toStdString());
        EXPECT_GT(grew(list).width(), 0);
        EXPECT_GT(grew(list).height(), 0);
        EXPECT_LT(grew(list).height(), grew(u.lstReceive).height()) << "Receive grows most";
        widths += grew(list).width();
    }
    EXPECT_EQ(widths, wider);
    EXPECT_EQ(grew(u.lstReceive).height() + grew(u.Frame2).height(), taller);
    // The frames follow: the margins to the right and below stay, nothing
    // overlaps the next column, and every control lies within its container.
    const int margin = 165 / 15;
    for (QWidget* w :
         {static_cast<QWidget*>(u.Frame3), static_cast<QWidget*>(u.lstReceive), static_cast<QWidget*>(u.Frame2)})
        EXPECT_EQ(window.width() - w->geometry().right() - 1, margin) << w->objectName().toStdString();
    EXPECT_EQ(window.height() - u.Frame2->geometry().bottom() - 1, margin);
    EXPECT_EQ(u.Frame2->y() - u.lstReceive->geometry().bottom(),
              definedPlaces["Frame2"].y() - definedPlaces["lstReceive"].bottom());
    for (int i = 0; i + 1 < status.size(); ++i)
        EXPECT_LT(status[i]->geometry().right(), status[i + 1]->x()) << status[i]->objectName().toStdString();
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_") || !w->isVisible()) continue;
        if (!qobject_cast<QGroupBox*>(w->parentWidget()) && w->parentWidget() != &window) continue;
        EXPECT_TRUE(QRect(QPoint(), w->parentWidget()->size()).contains(w->geometry()))
            << w->objectName().toStdString();
    }
    for (QWidget* clear : {u.cmdClearReConnectTimeOut, u.cmdClearReceiveTimeOut, u.cmdWinsockError, u.cmdClearSubError})
        EXPECT_EQ(clear->y() - definedPlaces[clear->objectName()].y(), grew(u.Frame2).height());

    // Back at the defined size, every control is back in its defined place.
    ASSERT_TRUE(Reshape(window, QRect(window.geometry().topLeft(), defined)));
    EXPECT_EQ(Places(window), definedPlaces);
    EXPECT_TRUE(errors.errors.empty());
}

// The Round trips window opens wholly on the screen's available area, also
// where that area is smaller than the window would be.
TEST(RoundTripsOnTheScreen, OpensWithinTheAvailableArea) {
    testsupport::ErrorRecorder errors;
    qt::MainWindow window;
    window.AllowGrowing();
    window.Load();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect area = window.screen()->availableGeometry();
    for (const QPoint at : {QPoint(area.right() - window.width() / 2, area.bottom() - window.height() / 2),
                            area.topLeft() + QPoint(20, 20)}) {
        SCOPED_TRACE(at.x());
        ASSERT_TRUE(Reshape(window, QRect(at, window.size())));
        qt::RoundTripsWindow* plot = window.OpenRoundTrips();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(plot));
        EXPECT_TRUE(area.contains(plot->frameGeometry()))
            << plot->frameGeometry().x() << "," << plot->frameGeometry().y() << " " << plot->frameGeometry().width()
            << "x" << plot->frameGeometry().height() << " in " << area.width() << "x" << area.height();
        plot->close();
        ASSERT_TRUE(WaitUntil([&] { return window.RoundTrips() == nullptr; }, 5000));
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A Round trips module that cannot be loaded (none there, not a library, a
// library without the window) is said in a message that waits for nobody,
// with why; the window goes on, and opens the Round trips window once the
// module is there.
TEST(RoundTripsModule, OneThatCannotBeLoadedIsSaidAndTheWindowGoesOn) {
    testsupport::ErrorRecorder errors;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notALibrary = dir.filePath(QStringLiteral("text.so"));
    {
        QFile file(notALibrary);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a library\n");
    }
    Dl_info core{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&qVersion), &core), 0);
    const struct {
        QString module, why;
    } cases[] = {{dir.filePath(QStringLiteral("none.so")), QStringLiteral("No such file")},
                 {notALibrary, notALibrary},
                 {QString::fromLocal8Bit(core.dli_fname), QStringLiteral("no tolvane_open_round_trips in it")}};
    qt::MainWindow window;
    window.Load();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString module = window.RoundTripsModule();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module.toStdString());
        window.SetRoundTripsModule(c.module);
        EXPECT_EQ(window.OpenRoundTrips(), nullptr);
        EXPECT_EQ(window.RoundTrips(), nullptr);
        QMessageBox* message = window.RoundTripsMessage();
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->isVisible());
        EXPECT_FALSE(message->isModal());
        EXPECT_TRUE(message->text().startsWith(QStringLiteral("The Round trips window cannot be opened")))
            << message->text().toStdString();
        EXPECT_TRUE(message->text().contains(c.why)) << message->text().toStdString();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(window.isVisible());
    }
    window.SetRoundTripsModule(module);
    qt::RoundTripsWindow* plot = window.OpenRoundTrips();
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(window.RoundTrips(), plot);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(plot));
    EXPECT_TRUE(errors.errors.empty());
}

// The top of a logarithmic axis lies above the largest round trip, whatever
// the decades the round trips span; each point lies within the plot.
TEST(PlotOfALink, TheLogarithmicAxisCoversTheLargestPoint) {
    testsupport::ErrorRecorder errors;
    constexpr std::int64_t kStart = 1'797'760'800'000;  // 20/12/2026 10:00 UTC
    const struct {
        double least, most;  // ms
    } cases[] = {{1.2, 100.504}, {99.0, 100.504}, {100.0, 100.0}, {0.004, 9.99}, {0.3, 1000.2}, {5.0, 5.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most);
        RunStatistics stats;
        stats.Connection(kStart);
        for (int i = 0; i < 20; ++i) {
            stats.Request();
            stats.Reply(kStart + 100 * (i + 1), static_cast<std::int64_t>((i == 10 ? c.most : c.least) * 1000));
        }
        qt::RoundTripsWindow plot(stats);
        plot.resize(760, 420);
        plot.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
        plot.SetLogarithmic(true);
        plot.Refresh();
        const auto& axis = static_cast<const QLogValueAxis&>(plot.RoundTripAxis());
        ASSERT_EQ(axis.type(), QAbstractAxis::AxisTypeLogValue);
        EXPECT_GT(axis.max(), c.most);
        EXPECT_LE(axis.min(), c.least);
        // Labelled at whole decades only, the axis names the most in its title.
        EXPECT_TRUE(axis.titleText().endsWith(QString::fromStdString(RoundTripMs(std::llround(c.most * 1000)))))
            << axis.titleText().toStdString();
        QChart* chart = plot.Series().chart();
        for (const QPointF& p : plot.Dots().points() + plot.Series().points()) {
            const QPointF on = chart->mapToPosition(p, const_cast<QScatterSeries*>(&plot.Dots()));
            EXPECT_TRUE(chart->plotArea().adjusted(-0.5, -0.5, 0.5, 0.5).contains(on)) << p.y();
        }
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A saved plot has a title with the link and the time span of its events;
// the window itself shows none.
TEST(PlotOfALink, ASavedPlotCarriesTheLinkAndTheTimeSpan) {
    testsupport::ErrorRecorder errors;
    constexpr std::int64_t kStart = 1'797'760'800'000;  // 20/12/2026 10:00 UTC
    RunStatistics stats;
    stats.Connection(kStart);
    for (int i = 0; i < 20; ++i) {
        stats.Request();
        stats.Reply(kStart + 3'500 * (i + 1), 12'000);
    }
    qt::RoundTripsWindow plot(stats);
    plot.SetLinkName([] { return QStringLiteral("127.0.0.1:10000"); });
    plot.resize(760, 420);
    plot.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    plot.Refresh();
    const QLocale c = QLocale::c();
    const QString from = c.toString(QDateTime::fromMSecsSinceEpoch(kStart), "yyyy-MM-dd HH:mm:ss");
    const QString to = c.toString(QDateTime::fromMSecsSinceEpoch(kStart + 70'000), "HH:mm:ss");
    EXPECT_EQ(plot.PlotTitle(), "Round trips of 127.0.0.1:10000, " + from + " to " + to);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QChartView* view = plot.findChild<QChartView*>();
    ASSERT_TRUE(view);
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    plot.SavePlot(dir.filePath("plot.png"));
    const QImage saved = QImage(dir.filePath("plot.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), shown.size());
    // The title is drawn in the band above the plot, where the window shows nothing.
    const int band = static_cast<int>(plot.Series().chart()->plotArea().top());
    int differ = 0;
    for (int y = 0; y < band; ++y)
        for (int x = 0; x < saved.width(); ++x) differ += saved.pixel(x, y) != shown.pixel(x, y);
    EXPECT_GT(differ, 100) << "the title's text";
    EXPECT_TRUE(plot.Series().chart()->title().isEmpty()) << "the window goes on without it";

    // The window's own plot is of the link its fields name.
    qt::MainWindow window;
    window.Load();
    window.Form().txtIP->setText("127.0.0.1");
    window.Form().txtPort->setText("10123");
    qt::RoundTripsWindow* live = window.OpenRoundTrips();
    EXPECT_TRUE(live->PlotTitle().startsWith("Round trips of 127.0.0.1:10123, no events yet"))
        << live->PlotTitle().toStdString();
    EXPECT_TRUE(errors.errors.empty());
}

namespace {

// A D-Bus session of the test's own: dbus-daemon with a configuration in a
// temporary folder, listening there, stopped with the test.
class SessionBus {
public:
    SessionBus() {
        if (!dir_.isValid()) return;
        const QString config = dir_.filePath("session.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig>\n"
                                  "  <type>session</type>\n"
                                  "  <listen>unix:dir=%1</listen>\n"
                                  "  <auth>EXTERNAL</auth>\n"
                                  "  <policy context=\"default\">\n"
                                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                  "    <allow eavesdrop=\"true\"/>\n"
                                  "    <allow own=\"*\"/>\n"
                                  "  </policy>\n"
                                  "</busconfig>\n")
                       .arg(dir_.path())
                       .toUtf8());
        file.close();
        testsupport::EndsWithTheTest(daemon_);
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {"--config-file=" + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(10000)) return;
        WaitUntil([&] { return daemon_.canReadLine(); }, 10000);
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~SessionBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& Address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

}  // namespace

// A notification server of the test's own: it owns the server's name on the
// bus and writes down each notice it is given.
class NotificationListener : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        QString app, icon, summary, body;
        QVariantMap hints;
    };
    QList<Notice> notices;

public slots:
    uint Notify(const QString& app, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int) {
        notices.append({app, icon, summary, body, hints});
        return static_cast<uint>(notices.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

class Notifications : public testsupport::WindowTest {};

// --notify, then "Notify me" in the run indicator's menu: a notice when the
// device stops answering, one when it answers again with how long it was
// down, and none once "Notify me" is unticked.
TEST_F(Notifications, TheLinkLostAndBackOnARealSessionBus) {
    SessionBus bus;
    ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection server = QDBusConnection::connectToBus(bus.Address(), "notification-server");
    QDBusConnection own = QDBusConnection::connectToBus(bus.Address(), "window");
    ASSERT_TRUE(server.isConnected() && own.isConnected());
    NotificationListener listener;
    ASSERT_TRUE(server.registerObject("/org/freedesktop/Notifications", &listener, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
    // A call through the window's connection to the server: what the window
    // sent before it has arrived by the time its answer comes.
    auto delivered = [&] {
        QDBusMessage ask =
            QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "GetCapabilities");
        QDBusPendingCall answer = own.asyncCall(ask);
        return WaitUntil([&] { return answer.isFinished(); }, 10000);
    };

    testsupport::LoopbackDevice device(testsupport::LoopbackDevice::Mode::Answer, "5\r\n");
    window.SetNotificationBus(own, 0);
    WindowOptions options;
    options.notify = true;
    options.link.host = "127.0.0.1";
    options.link.port = device.Port();
    options.link.intervalMs = 50;
    options.link.timeOutMs = 300;
    window.Load();
    qt::StartWindow(window, options, nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.NotifyAction()->isChecked());
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 3; }, 10000));

    device.SetMode(testsupport::LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return listener.notices.size() >= 1; }, 10000));
    const QString link = "127.0.0.1:" + QString::number(device.Port());
    EXPECT_EQ(listener.notices[0].summary, "Link to " + link + " lost");
    EXPECT_EQ(listener.notices[0].body, "Lost: no reply within the time-out of 300 ms.");
    EXPECT_EQ(listener.notices[0].app, "Tolvane");
    EXPECT_EQ(listener.notices[0].hints.value("urgency").toInt(), 2);
    // Down for a while: the time-outs go on, and nothing more is told.
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceiveTimeOut->Count() >= 3; }, 10000));
    ASSERT_TRUE(delivered());
    EXPECT_EQ(listener.notices.size(), 1);

    device.SetMode(testsupport::LoopbackDevice::Mode::Answer);
    ASSERT_TRUE(WaitUntil([&] { return listener.notices.size() >= 2; }, 10000));
    EXPECT_EQ(listener.notices[1].summary, "Link to " + link + " back");
    EXPECT_TRUE(QRegularExpression("^The device answers again, after \\d+ s down\\.$")
                    .match(listener.notices[1].body)
                    .hasMatch())
        << listener.notices[1].body.toStdString();

    // Unticked in the run indicator's menu: the next loss is told to nobody.
    QTimer menu;
    menu.setInterval(20);
    bool chosen = false;
    QObject::connect(&menu, &QTimer::timeout, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!popup) return;
        for (QAction* a : popup->actions())
            if (a->text() == "Notify me") {
                menu.stop();
                EXPECT_TRUE(a->isChecked());
                QTest::mouseClick(popup, Qt::LeftButton, {}, popup->actionGeometry(a).center());
                chosen = true;
            }
    });
    menu.start();
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(4, 4), ui().shpRun->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(ui().shpRun, &click);
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(window.NotifyAction()->isChecked());
    const int timeOuts = ui().lstReceiveTimeOut->Count();
    device.SetMode(testsupport::LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceiveTimeOut->Count() > timeOuts; }, 10000));
    ASSERT_TRUE(delivered());
    EXPECT_EQ(listener.notices.size(), 2);
    server.unregisterService("org.freedesktop.Notifications");
    QDBusConnection::disconnectFromBus("notification-server");
    QDBusConnection::disconnectFromBus("window");
    EXPECT_TRUE(errors.errors.empty());
}

// Debian's notification server, dunst, on the test's own bus and its own X
// display (Xvfb, which picks a free display itself); what it was given is
// read back with dunstctl, once it has closed every notice into its history.
class Dunst {
public:
    explicit Dunst(const QString& bus) : bus_(bus) {
        if (!dir_.isValid()) return;
        testsupport::EndsWithTheTest(xvfb_);
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        if (!xvfb_.waitForStarted(10000)) return;
        WaitUntil([&] { return xvfb_.canReadLine(); }, 10000);
        const QString display = ":" + QString::fromUtf8(xvfb_.readLine()).trimmed();
        QFile config(dir_.filePath("dunstrc"));
        if (!config.open(QIODevice::WriteOnly)) return;
        config.write("[global]\n");
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_);
        dunst_.setProcessEnvironment(env);
        dunst_.setProcessChannelMode(QProcess::MergedChannels);
        testsupport::EndsWithTheTest(dunst_);
        dunst_.start("dunst", {"-config", config.fileName()});
        if (!dunst_.waitForStarted(10000)) return;
        started_ = WaitUntil([&] { return Ctl({"is-paused"}).trimmed() == "false"; }, 10000);
    }
    ~Dunst() {
        for (QProcess* p : {&dunst_, &xvfb_}) {
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
            p->waitForFinished(5000);
        }
    }
    bool Started() const { return started_; }
    // The summaries and bodies of every notice it was given, once there are n.
    QStringList Told(int n) {
        QStringList told;
        WaitUntil(
            [&] {
                Ctl({"close-all"});
                told.clear();
                const QJsonArray history =
                    QJsonDocument::fromJson(Ctl({"history"})).object().value("data").toArray().at(0).toArray();
                for (const QJsonValue& v : history) {
                    const QJsonObject n = v.toObject();
                    told.prepend(n["appname"].toObject()["data"].toString() + ": " +
                                 n["summary"].toObject()["data"].toString() + ": " +
                                 n["body"].toObject()["data"].toString());
                }
                return told.size() >= n;
            },
            10000);
        return told;
    }

private:
    QByteArray Ctl(const QStringList& args) {
        QProcess ctl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_);
        ctl.setProcessEnvironment(env);
        ctl.start("dunstctl", args);
        if (!ctl.waitForFinished(5000)) {
            ctl.kill();
            ctl.waitForFinished(5000);
        }
        return ctl.readAllStandardOutput();
    }

    QString bus_;
    QTemporaryDir dir_;
    QProcess xvfb_, dunst_;
    bool started_ = false;
};

// The same on a real notification server: dunst shows the loss, then the return.
TEST_F(Notifications, ShownByDunst) {
    SessionBus bus;
    ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon did not start";
    Dunst dunst(bus.Address());
    ASSERT_TRUE(dunst.Started()) << "dunst did not start (scripts/deps.sh installs it)";
    QDBusConnection own = QDBusConnection::connectToBus(bus.Address(), "window-to-dunst");
    ASSERT_TRUE(own.isConnected());

    testsupport::LoopbackDevice device(testsupport::LoopbackDevice::Mode::Answer, "5\r\n");
    window.SetNotificationBus(own, 0);
    Open(device.Port(), "50", "300");
    window.NotifyAction()->trigger();
    ASSERT_TRUE(window.NotifyAction()->isChecked());
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 3; }, 10000));
    device.SetMode(testsupport::LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceiveTimeOut->Count() >= 1; }, 10000));
    const QString link = "127.0.0.1:" + QString::number(device.Port());
    EXPECT_EQ(dunst.Told(1),
              QStringList{"Tolvane: Link to " + link + " lost: Lost: no reply within the time-out of 300 ms."});
    device.SetMode(testsupport::LoopbackDevice::Mode::Answer);
    const QStringList told = dunst.Told(2);
    ASSERT_EQ(told.size(), 2) << told.join('\n').toStdString();
    EXPECT_TRUE(told[1].startsWith("Tolvane: Link to " + link + " back: The device answers again, after "))
        << told[1].toStdString();
    QDBusConnection::disconnectFromBus("window-to-dunst");
    EXPECT_TRUE(errors.errors.empty());
}

}  // namespace

#include "test_desk.moc"
