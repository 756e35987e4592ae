// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "Version.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHash>
#include <QHelpEvent>
#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <QToolTip>
#include <cmath>

#include "QtTestSupport.h"
#include "platform/widgets/LogView.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;

namespace {

// Stands for the device's address, a private-range IPv4 address.
constexpr const char* kPrivateAddress = "<private IPv4>";

// The window as drawn, in twips from the top-left corner of each control's
// container; tab -1 for controls without a place in the keyboard order.
struct Row {
    // The widget's objectName, which Find() looks up and which traces print when a check fails.
    const char* name;
    // The objectName of the direct parent, so left and top are measured inside that frame and not
    // from the window's corner.
    const char* container;
    int left, top, width, height;
    // Compared exactly, trailing spaces included. It is empty for lists and the run indicator, for
    // which TextOf() returns an empty string, and kPrivateAddress asks for a range check instead
    // of a fixed text.
    const char* text;
    // Labels and frames have a number too, so the sequence of focusable controls has gaps in it.
    // No two rows may share a number, since FocusFollowsTheTabColumn sorts by it and equal keys
    // would have no defined order.
    int tab;
};

// The geometry, focus and alignment tests walk this table. A control moved, renamed or recaptioned
// in the form needs its row changed too, and a new focusable control also changes the count in
// FocusFollowsTheTabColumn.
const Row kRows[] = {
    {"Frame1_0", "frmTolvane", 240, 240, 4335, 2535, "M4410 / M9900", 0},
    {"Frame3", "frmTolvane", 4920, 240, 5295, 2535, "Tolvane ", 23},
    {"Label3_0", "frmTolvane", 240, 3000, 840, 330, "Receive", 27},
    {"cmdClearReceive", "frmTolvane", 1200, 3000, 855, 300, "Clear", 37},
    {"lstReceive", "frmTolvane", 240, 3360, 9975, 1425, "", 36},
    {"Frame2", "frmTolvane", 240, 4920, 9975, 2295, "Connection Status ", 13},
    {"shpRun", "Frame1_0", 240, 360, 255, 255, "", -1},
    {"chkConnect", "Frame1_0", 600, 360, 945, 285, "Connect", 1},
    {"txtIP", "Frame1_0", 1560, 360, 2565, 300, kPrivateAddress, 2},
    {"Label2_1", "Frame1_0", 1200, 720, 375, 285, "Port", 33},
    {"txtPort", "Frame1_0", 1560, 720, 975, 285, "10000", 3},
    {"Label2_0", "Frame1_0", 480, 1200, 975, 285, "Send Data", 12},
    {"txtSendData", "Frame1_0", 1560, 1200, 1785, 285, "19256", 4},
    {"chkWithCR", "Frame1_0", 3480, 1200, 615, 255, "CR", 5},
    {"Label1_0", "Frame1_0", 120, 1680, 1395, 315, "Time Interval (ms) ", 11},
    {"txtInterval", "Frame1_0", 1560, 1680, 735, 270, "500", 6},
    {"cmdChangeTimeInterval", "Frame1_0", 2280, 1670, 1095, 300, "<== change", 34},
    {"txtNewInterval", "Frame1_0", 3360, 1680, 735, 270, "500", 38},
    {"Label8", "Frame1_0", 240, 2040, 1215, 255, "Time Out (ms)", 29},
    {"txtReceiveTimeOut", "Frame1_0", 1560, 2040, 735, 270, "5000", 7},
    {"cmdChangeTimeOut", "Frame1_0", 2280, 2030, 1095, 300, "<== change", 35},
    {"txtNewReceiveTimeout", "Frame1_0", 3360, 2040, 735, 270, "5000", 39},
    {"chkTolvane", "Frame3", 240, 360, 1215, 255, "Tolvane", 8},
    {"txtTolvane", "Frame3", 1440, 360, 1815, 270, "0", 9},
    {"Label6_0", "Frame3", 3480, 360, 255, 255, "+ -", 26},
    {"txtValueRange", "Frame3", 3840, 360, 1215, 270, "1", 10},
    {"Label7", "Frame3", 240, 720, 1215, 255, "Check Fault", 28},
    {"cmdClearCheckFault", "Frame3", 1440, 720, 855, 255, "Clear", 24},
    {"lstCheckFault", "Frame3", 240, 960, 4815, 1425, "", 25},
    {"Label5_0", "Frame2", 120, 360, 2055, 255, "Reconnect TimeOut:", 22},
    {"Label5_1", "Frame2", 3480, 360, 1695, 255, "Receive TimeOut:", 21},
    {"Label5_2", "Frame2", 5280, 360, 1335, 255, "Winsock Error:", 20},
    {"Label5_3", "Frame2", 7080, 360, 1335, 255, "Sub Error:", 31},
    {"lstReConnectTimeOut", "Frame2", 120, 600, 3285, 1035, "", 19},
    {"lstReceiveTimeOut", "Frame2", 3480, 600, 1695, 1035, "", 17},
    {"lstWinsockError", "Frame2", 5280, 600, 1665, 1035, "", 18},
    {"lstSubError", "Frame2", 7080, 600, 2775, 1035, "", 30},
    {"cmdClearReConnectTimeOut", "Frame2", 120, 1800, 3255, 375, "Clear", 16},
    {"cmdClearReceiveTimeOut", "Frame2", 3480, 1800, 1695, 375, "Clear", 15},
    {"cmdWinsockError", "Frame2", 5280, 1800, 1695, 375, "Clear", 14},
    {"cmdClearSubError", "Frame2", 7080, 1800, 2775, 375, "Clear", 32},
};

// An inch is 1440 twips, and 1440 / 96 dots per inch = 15.
constexpr int kTwipsPerPixel = 15;

// Accepts 10.x.x.x, 172.16.x.x to 172.31.x.x and 192.168.x.x, so the form's default address can
// change within those ranges without breaking the test.
bool IsPrivateIPv4(const QString& text) {
    QHostAddress a;
    // Text that does not parse, an empty field included, is rejected here, and so is a valid IPv6
    // address, since the shifts below need an IPv4 value.
    if (!a.setAddress(text) || a.protocol() != QAbstractSocket::IPv4Protocol) return false;
    const quint32 v = a.toIPv4Address();
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

// The casts pick the accessor by widget type. A type not listed gives an empty string, which is
// what the table holds for lists and the run indicator.
QString TextOf(QWidget* w) {
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return QString();
}

// GoogleTest builds a new fixture for each test, so a test may change texts, ticks and intervals
// without affecting the next one.
class Layout : public ::testing::Test {
protected:
    // The window is loaded and shown before any check. Polishing is forced as well, because a
    // style may set fonts and palettes at that point, and the tests read both without waiting for
    // a paint.
    Layout() {
        window.Load();
        window.show();
        window.ensurePolished();
        for (QWidget* w : window.findChildren<QWidget*>()) w->ensurePolished();
    }
    // Searches all levels below the window and returns null for an unknown name. Just the first
    // test checks for that row by row; the others use the result directly, so the names they pass
    // must exist.
    QWidget* Find(const char* name) { return window.findChild<QWidget*>(name); }
    qt::MainWindow window;
};

}  // namespace

TEST_F(Layout, EveryControlInItsContainerAtItsPlaceWithItsCaption) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        QWidget* w = Find(r.name);
        // An assertion that ends the whole test, not just this row, because the lines below
        // dereference the widget and its parent.
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), r.container);
        const QRect g = w->geometry();
        // Twips to pixels at 96 dots per inch, rounded: exact to the pixel.
        const auto px = [](int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; };
        // Adding 7 before the integer division rounds to the nearest pixel. The change buttons
        // have the only values that are not whole pixels: a top of 1670 twips gives 1677 / 15 =
        // 111, one pixel above the 112 of the field beside it.
        EXPECT_EQ(g.x(), px(r.left));
        EXPECT_EQ(g.y(), px(r.top));
        EXPECT_EQ(g.width(), px(r.width));
        EXPECT_EQ(g.height(), px(r.height));
        // A widget's geometry is in its parent's coordinates, as is the parent's own rect, so the
        // two compare without mapping.
        EXPECT_TRUE(w->parentWidget()->rect().contains(g)) << "lies wholly inside its container";
        // Building a std::string makes this compare characters; two const char pointers would
        // compare addresses.
        if (r.text == std::string(kPrivateAddress)) {
            EXPECT_TRUE(IsPrivateIPv4(TextOf(w))) << TextOf(w).toStdString();
        } else {
            EXPECT_EQ(TextOf(w).toStdString(), r.text);
        }
        if (auto* list = qobject_cast<qt::LogView*>(w)) { EXPECT_EQ(list->Count(), 0); }
        if (auto* box = qobject_cast<QCheckBox*>(w)) { EXPECT_FALSE(box->isChecked()); }
    }
}

TEST_F(Layout, FocusFollowsTheTabColumn) {
    std::vector<const Row*> expected;
    for (const Row& r : kRows) {
        QWidget* w = Find(r.name);
        // Drops the labels and frames, which have a tab number but take no focus, and the run
        // indicator with its -1.
        if (r.tab >= 0 && w->focusPolicy() != Qt::NoFocus) expected.push_back(&r);
    }
    std::sort(expected.begin(), expected.end(), [](const Row* a, const Row* b) { return a->tab < b->tab; });
    // Nine fields, three tick boxes, eight buttons and six lists. It is an assertion because
    // front() below needs a list that is not empty.
    ASSERT_EQ(expected.size(), 26u);
    // Labels and frames never take the focus.
    for (const Row& r : kRows) {
        if (QString(r.name).startsWith("Label") || QString(r.name).startsWith("Frame")) {
            EXPECT_EQ(Find(r.name)->focusPolicy(), Qt::NoFocus) << r.name;
        }
    }
    // The walk starts at the lowest tab number that takes focus, chkConnect with 1, as Frame1_0
    // with 0 was filtered out.
    QWidget* w = Find(expected.front()->name);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(w->objectName().toStdString(), expected[i]->name) << "place " << i;
        // Qt's focus chain is a ring through all the window's widgets, focusable or not, so one
        // step of the Tab key may be several steps here. After txtValueRange (10) the loop passes
        // whatever cannot take focus and must stop at cmdWinsockError (14), since 11 to 13 are two
        // labels and a frame.
        do {
            w = w->nextInFocusChain();
        } while (w->focusPolicy() == Qt::NoFocus || !w->isEnabled() || w == &window ||
                 qobject_cast<QGroupBox*>(w) != nullptr || w->objectName().startsWith("qt_"));
    }
    // The loop moved on once more after the last control, so w must be back at the first one.
    EXPECT_EQ(w->objectName().toStdString(), expected.front()->name) << "the order wraps around";
}

// The CR box's caption names the line end a tick appends, always whole: CR
// where the window defines the box, LF and CRLF in a box widened just enough,
// into the room to its right and no further than the frame's inner edge.
TEST_F(Layout, TheLineEndingsNameIsShownWhole) {
    auto* box = window.findChild<QCheckBox*>("chkWithCR");
    const QRect defined = box->geometry();
    // The table's twips divided by 15: 3480, 1200, 615 and 255 give 232, 80, 41 and 17. The checks
    // below measure against this box, so the test stops if it differs.
    ASSERT_EQ(defined, QRect(232, 80, 41, 17));
    const QRect inside = box->parentWidget()->contentsRect();
    // The sequence covers widening from CR, a change between two wide captions, and the return to
    // CR twice, which shows that the box shrinks back and does not keep an earlier width.
    for (const char* ending : {"LF", "CRLF", "CR", "CRLF", "CR"}) {
        SCOPED_TRACE(ending);
        QAction* choice = nullptr;
        for (QAction* a : window.LineEndingMenu()->actions())
            if (a->text() == ending) choice = a;
        ASSERT_NE(choice, nullptr);
        // Goes through the menu's action, as the operator would, so the window's own handler
        // changes the caption and the width.
        choice->trigger();
        EXPECT_EQ(box->text(), ending);
        EXPECT_LE(box->sizeHint().width(), box->width()) << "the caption is not cut";
        EXPECT_TRUE(inside.contains(box->geometry())) << "within the frame's inner edge";
        if (std::string(ending) == "CR") {
            EXPECT_EQ(box->geometry(), defined) << "CR keeps the defined box";
        } else {
            EXPECT_EQ(box->geometry().topLeft(), defined.topLeft());
            EXPECT_EQ(box->height(), defined.height());
            // The width never falls below the 41 pixels defined, even if a caption would need
            // less; beyond that it is exactly what the style asks for.
            EXPECT_EQ(box->width(), std::max(defined.width(), box->sizeHint().width())) << "just enough";
        }
    }
}

// The keyboard order stays the Tab column above. Beside it: the boxes whose
// captions are their own take Alt with a letter of their caption (the Clear
// and change buttons share their captions, so none of them has one), said in
// the box's description and tooltip; Enter in a new interval or time-out
// applies it, as its change button does.
TEST_F(Layout, AcceleratorsOfTheBoxes) {
    // Alt+C below ticks chkConnect, which starts a connection attempt. The loopback address keeps
    // that attempt on this machine instead of going to the form's default address.
    window.findChild<QLineEdit*>("txtIP")->setText("127.0.0.1");
    window.findChild<QLineEdit*>("txtPort")->setText("1");
    window.activateWindow();
    // Qt delivers keyboard shortcuts to the active window, so the key clicks below would do
    // nothing before this holds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const struct {
        const char* name;
        Qt::Key key;
        const char* shown;
    } cases[] = {
        {"chkConnect", Qt::Key_C, "Alt+C"}, {"chkWithCR", Qt::Key_R, "Alt+R"}, {"chkTolvane", Qt::Key_T, "Alt+T"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* box = window.findChild<QCheckBox*>(c.name);
        EXPECT_EQ(box->shortcut(), QKeySequence(Qt::ALT | c.key));
        // Case is ignored because the letter may stand inside the caption.
        EXPECT_TRUE(box->text().contains(QKeySequence(c.key).toString(), Qt::CaseInsensitive))
            << "a letter of its caption";
        EXPECT_TRUE(box->accessibleDescription().endsWith(QStringLiteral("(%1)").arg(c.shown)))
            << box->accessibleDescription().toStdString();
        const QPoint at = box->rect().center();
        // The help event is what Qt sends when the pointer rests on a widget. Sending it directly
        // avoids the hover delay, and sendEvent returns after it is handled, so the tooltip can be
        // read on the next line.
        QHelpEvent help(QEvent::ToolTip, at, box->mapToGlobal(at));
        QApplication::sendEvent(box, &help);
        EXPECT_TRUE(QToolTip::text().endsWith(c.shown)) << QToolTip::text().toStdString();
        QToolTip::hideText();
        // The same key must tick and then untick. This also leaves the box as it was found, so the
        // connection that chkConnect started is closed again before the next case.
        for (const bool ticked : {true, false}) {
            QTest::keyClick(&window, c.key, Qt::AltModifier);
            // Waits because a button's shortcut plays an animated click: the button goes down at
            // once and is released, and so toggled, a moment later from the event loop.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return box->isChecked() == ticked; }, 2000)) << ticked;
        }
    }
    // The CR box keeps its key whatever line end its caption names.
    auto* box = window.findChild<QCheckBox*>("chkWithCR");
    // Ends with CR, so the box is back at its first caption when the loop is done.
    for (const char* ending : {"LF", "CRLF", "CR"}) {
        SCOPED_TRACE(ending);
        for (QAction* a : window.LineEndingMenu()->actions())
            if (a->text() == ending) a->trigger();
        ASSERT_EQ(box->text(), ending);
        // QAbstractButton::setText clears a shortcut that the new text does not define with an
        // ampersand, so the key has to be set again after each change of caption. This check fails
        // if that is left out.
        EXPECT_EQ(box->shortcut(), QKeySequence(Qt::ALT | Qt::Key_R));
        EXPECT_TRUE(box->accessibleDescription().endsWith("(Alt+R)")) << box->accessibleDescription().toStdString();
        EXPECT_EQ(box->toolTip(), "Alt+R");
        for (const bool ticked : {true, false}) {
            QTest::keyClick(&window, Qt::Key_R, Qt::AltModifier);
            EXPECT_TRUE(testsupport::WaitUntil([&] { return box->isChecked() == ticked; }, 2000)) << ticked;
        }
    }
    // No two controls share a key, and no Clear or change button has one.
    QList<QKeySequence> keys;
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
        if (qobject_cast<QPushButton*>(b)) { EXPECT_TRUE(b->shortcut().isEmpty()) << b->objectName().toStdString(); }
        // Buttons without a key are skipped, or the second empty sequence would count as a
        // duplicate of the first.
        if (b->shortcut().isEmpty()) continue;
        EXPECT_FALSE(keys.contains(b->shortcut())) << b->objectName().toStdString();
        keys << b->shortcut();
    }
    // One for each of the boxes in the cases above, so a button that gains a key has to be added
    // there.
    EXPECT_EQ(keys.size(), 3);
    // The caption keeps its text: no accelerator mark in it.
    EXPECT_EQ(window.findChild<QCheckBox*>("chkConnect")->text(), "Connect");
}

TEST_F(Layout, EnterInANewValueAppliesItAsItsChangeButtonDoes) {
    const struct {
        const char* field;
        const char* button;
        // A pointer to the accessor, so that one loop can read a different timer of the same
        // window for each case.
        qt::QtTimer& (qt::MainWindow::*timer)();
        // The cases try 750 and 1000, then 3000 and 3250. None of these equals the starting
        // interval of 500 or 5000, so a key that does nothing cannot pass.
        int value;  // the first of two, 250 apart
    } cases[] = {
        {"txtNewInterval", "cmdChangeTimeInterval", &qt::MainWindow::SendTimer, 750},
        {"txtNewReceiveTimeout", "cmdChangeTimeOut", &qt::MainWindow::ReceiveTimer, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto* field = window.findChild<QLineEdit*>(c.field);
        QSignalSpy clicked(window.findChild<QPushButton*>(c.button), &QAbstractButton::clicked);
        int value = c.value;
        // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them as
        // different keys, so both are tried.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            field->setText(QString::number(value));
            field->setFocus();
            QTest::keyClick(field, key);
            EXPECT_TRUE(testsupport::WaitUntil([&] { return (window.*c.timer)().Interval() == value; }, 2000)) << key;
            value += 250;
        }
        // One click per key. Setting the interval without going through the button would pass the
        // check above and fail here.
        EXPECT_EQ(clicked.count(), 2) << "the button's own click, so its handler runs";
    }
}

TEST_F(Layout, OpensWithItsStartingValuesAndItsTimersStopped) {
    // The version macro is joined to the literal before it at compile time, so it must itself be a
    // string literal.
    EXPECT_EQ(window.windowTitle(), "Tolvane   Ver " TOLVANE_VERSION_TEXT);
    EXPECT_EQ(window.SendTimer().Interval(), 500);
    EXPECT_EQ(window.ReceiveTimer().Interval(), 5000);
    EXPECT_EQ(window.WatchdogTimer().Interval(), 7000);
    for (qt::QtTimer* t : {&window.SendTimer(), &window.ReceiveTimer(), &window.WatchdogTimer()}) {
        EXPECT_FALSE(t->Enabled());
        EXPECT_FALSE(t->Running());
    }
    EXPECT_EQ(window.Client().State(), sckClosed);
    EXPECT_TRUE(window.findChild<QCheckBox*>("chkConnect")->isEnabled());
}

TEST_F(Layout, FixedClientAreaWithoutAMaximizeButton) {
    EXPECT_EQ(window.windowTitle(), "Tolvane   Ver " TOLVANE_VERSION_TEXT);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowTitleHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    // Equal limits are what keep the size fixed: neither the operator nor a layout can then resize
    // the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    // 10380 / 15 = 692 pixels wide, and the 7380 below gives 492 high. Multiplying up to twips,
    // not dividing down, keeps a rounded size from passing.
    EXPECT_EQ(window.width() * kTwipsPerPixel, 10380);
    EXPECT_EQ(window.height() * kTwipsPerPixel, 7380);
    // geometry() leaves out the title bar and border, so this is the corner of the client area, at
    // 70 and 96 pixels.
    EXPECT_EQ(window.geometry().topLeft(), QPoint(1050 / kTwipsPerPixel, 1440 / kTwipsPerPixel));
    // Frame3, lstReceive and Frame2 end 165 twips short of the right edge; Frame2 of the bottom.
    for (const char* name : {"Frame3", "lstReceive", "Frame2"})
        EXPECT_EQ((window.width() - Find(name)->geometry().right() - 1) * kTwipsPerPixel, 165) << name;
    // QRect's bottom() is the last row inside, one less than top plus height, hence the extra 1.
    // In twips, Frame2 ends at 4920 + 2295 = 7215, and 7380 - 7215 = 165, or 11 pixels.
    EXPECT_EQ((window.height() - Find("Frame2")->geometry().bottom() - 1) * kTwipsPerPixel, 165);
}

TEST_F(Layout, Fonts) {
    for (const char* name : {"Frame1_0", "Frame3", "Frame2", "Label3_0"}) {
        const QFont f = Find(name)->font();
        // QFont gives back the family that was asked for, installed or not, so this holds on a
        // machine without the font. The QFontInfo checks at the end look at the face really used.
        EXPECT_EQ(f.family(), "Tahoma") << name;
        EXPECT_EQ(f.pointSizeF(), 9.0) << name;
        EXPECT_EQ(f.weight(), QFont::Bold) << name;
        EXPECT_FALSE(f.italic() || f.underline() || f.strikeOut()) << name;
    }
    for (const char* name : {"Label7", "Label5_0", "Label5_1", "Label5_2", "Label5_3"}) {
        const QFont f = Find(name)->font();
        EXPECT_EQ(f.family(), "MS Serif") << name;
        EXPECT_DOUBLE_EQ(f.pointSizeF(), 9.75) << name;
        EXPECT_EQ(f.weight(), QFont::Normal) << name;
        EXPECT_FALSE(f.italic() || f.underline() || f.strikeOut()) << name;
    }
    // Controls inside the frames keep the window's font, not the frame's.
    for (const char* name : {"chkConnect", "txtPort", "Label2_1", "chkTolvane", "lstReConnectTimeOut"}) {
        // Qt hands a parent's font down to its children, so a bold frame would make these bold
        // unless they are given the window's font again.
        EXPECT_EQ(Find(name)->font(), window.font()) << name;
        EXPECT_FALSE(Find(name)->font().bold()) << name;
    }
    // Where a family is missing, a face of the same kind stands in.
    const QFontInfo tahoma(Find("Frame2")->font());
    const QFontInfo serif(Find("Label7")->font());
    EXPECT_TRUE(tahoma.bold());
    // If both missing families fell back to the same default face, the two kinds of caption would
    // look alike, and this would catch it.
    EXPECT_NE(tahoma.family(), serif.family());
}

TEST_F(Layout, ColoursAndAlignment) {
    const QColor blue(0, 0, 192), cyan(192, 255, 255);
    for (const char* name : {"Label7", "Label5_0", "Label5_1", "Label5_2", "Label5_3"})
        EXPECT_EQ(Find(name)->palette().color(QPalette::WindowText), blue) << name;
    for (const char* name : {"txtInterval", "txtReceiveTimeOut"})
        EXPECT_EQ(Find(name)->palette().color(QPalette::Base), cyan) << name;
    EXPECT_EQ(Find("Frame1_0")->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    auto* run = window.findChild<qt::RunIndicator*>("shpRun");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->fillColor(), QColor(128, 0, 0));
    EXPECT_EQ(run->borderColor(), QColor(64, 64, 64));

    const struct {
        const char* name;
        // Just the horizontal part is compared; the vertical flags are masked out below.
        Qt::Alignment horizontal;
    } edits[] = {
        {"txtIP", Qt::AlignLeft},
        {"txtPort", Qt::AlignHCenter},
        {"txtSendData", Qt::AlignLeft},
        {"txtInterval", Qt::AlignHCenter},
        {"txtNewInterval", Qt::AlignHCenter},
        {"txtReceiveTimeOut", Qt::AlignHCenter},
        {"txtNewReceiveTimeout", Qt::AlignHCenter},
        {"txtTolvane", Qt::AlignHCenter},
        {"txtValueRange", Qt::AlignHCenter},
    };
    for (const auto& e : edits)
        EXPECT_EQ(window.findChild<QLineEdit*>(e.name)->alignment() & Qt::AlignHorizontal_Mask, e.horizontal) << e.name;
    for (const Row& r : kRows) {
        // The lookup is by type as well as name, so it gives null for rows that are not labels and
        // the loop skips them.
        auto* label = window.findChild<QLabel*>(r.name);
        if (label == nullptr) continue;
        // These two labels are both right-aligned and transparent, so one flag decides both
        // expectations.
        const bool right = std::string(r.name) == "Label1_0" || std::string(r.name) == "Label8";
        EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, right ? Qt::AlignRight : Qt::AlignLeft) << r.name;
        EXPECT_EQ(label->autoFillBackground(), !right) << r.name << ": opaque unless transparent";
    }
}

TEST_F(Layout, OverlapsAsDrawn) {
    const struct {
        const char* a;
        const char* b;
    } pairs[] = {{"cmdChangeTimeInterval", "txtInterval"},
                 {"cmdChangeTimeInterval", "txtNewInterval"},
                 {"cmdChangeTimeOut", "txtReceiveTimeOut"},
                 {"cmdChangeTimeOut", "txtNewReceiveTimeout"},
                 {"Label2_1", "txtPort"},
                 {"chkTolvane", "txtTolvane"},
                 {"Label7", "cmdClearCheckFault"}};
    for (const auto& p : pairs) {
        const QRect overlap = Find(p.a)->geometry().intersected(Find(p.b)->geometry());
        // Each pair has the same parent, so the rectangles share coordinates. The button
        // cmdChangeTimeInterval spans 152 to 224 in pixels, txtInterval ends at 152 and
        // txtNewInterval begins at 224, which leaves one shared column on each side.
        EXPECT_EQ(overlap.width(), 1) << p.a << " and " << p.b << " overlap by 15 twips";
    }
}

TEST_F(Layout, AccessibleNamesAScreenReaderSpeaks) {
    const struct {
        const char* name;
        // Not always the caption as drawn: Label1_0 ends in a space, and the name spoken for
        // txtInterval must not.
        const char* spoken;
    } cases[] = {
        {"chkConnect", "Connect"},
        {"txtPort", "Port"},
        {"txtSendData", "Send Data"},
        {"chkWithCR", "CR"},
        {"txtInterval", "Time Interval (ms)"},
        {"txtReceiveTimeOut", "Time Out (ms)"},
        {"chkTolvane", "Tolvane"},
        {"lstReceive", "Receive"},
        {"lstCheckFault", "Check Fault"},
        {"lstReConnectTimeOut", "Reconnect TimeOut:"},
        {"lstReceiveTimeOut", "Receive TimeOut:"},
        {"lstWinsockError", "Winsock Error:"},
        {"lstSubError", "Sub Error:"},
        {"cmdClearReceive", "Clear"},
        {"cmdChangeTimeOut", "<== change"},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(Find(c.name));
        ASSERT_NE(acc, nullptr) << c.name;
        EXPECT_EQ(acc->text(QAccessible::Name).toStdString(), c.spoken) << c.name;
    }
    // Every field, box and list has a name.
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QCheckBox*>(w) && !qobject_cast<qt::LogView*>(w)) continue;
        // Names beginning with qt_ belong to helper widgets that Qt creates inside its own
        // controls.
        if (w->objectName().startsWith("qt_")) continue;
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).isEmpty())
            << w->objectName().toStdString();
    }
}

namespace {

// WCAG 2 relative luminance and contrast ratio.
double Luminance(const QColor& c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The order of the arguments does not matter, since the lighter colour always goes on top. Equal
// colours give 1, and black on white gives 1.05 / 0.05 = 21.
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The background a widget's text lies on: its own where it fills it, else its container's.
QColor WindowBehind(QWidget* w) {
    // The walk starts at the widget itself and goes outwards to the first one that paints its own
    // background, with the window as the last stop.
    for (QWidget* p = w; p; p = p->parentWidget())
        if (p->autoFillBackground() || p->testAttribute(Qt::WA_StyledBackground) || p->isWindow())
            return p->palette().color(QPalette::Window);
    return w->palette().color(QPalette::Window);
}

// A desktop's dark palette, as dark themes set it.
QPalette DarkPalette() {
    QPalette p;
    const QColor window(0x20, 0x23, 0x26), base(0x14, 0x16, 0x18), button(0x29, 0x2c, 0x30), text(0xfc, 0xfc, 0xfc);
    // setColor without a colour group sets the active, inactive and disabled groups alike, so
    // disabled controls are not dimmed in this palette.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    return p;
}

}  // namespace

TEST(Theme, EveryTextReadableInTheLightAndTheDarkPalette) {
    const QPalette original = QApplication::palette();
    const struct {
        const char* name;
        // The light entry must stay last. The dark pass leaves its loop body early, before the
        // application's palette is put back, and the light pass is the one that reaches that line.
        QPalette palette;
    } palettes[] = {{"dark", DarkPalette()}, {"light", QApplication::style()->standardPalette()}};
    for (const auto& p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        {
            // Built after the palette is set, in a block of its own, so each window starts under
            // the palette being tested and is gone before the next one is set.
            qt::MainWindow window;
            window.Load();
            window.show();
            QApplication::processEvents();
            for (QWidget* w : window.findChildren<QWidget*>()) {
                if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
                w->ensurePolished();
                const QPalette& pal = w->palette();
                QColor fg, bg;
                if (qobject_cast<QLineEdit*>(w) || qobject_cast<qt::LogView*>(w)) {
                    fg = pal.color(QPalette::Text);
                    bg = pal.color(QPalette::Base);
                } else if (qobject_cast<QPushButton*>(w)) {
                    fg = pal.color(QPalette::ButtonText);
                    bg = pal.color(QPalette::Button);
                } else if (qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w)) {
                    fg = pal.color(QPalette::WindowText);
                    bg = WindowBehind(w);
                } else if (auto* frame = qobject_cast<QGroupBox*>(w)) {
                    // The caption as drawn: the commonest colour of its strip is
                    // the background, the one that stands out most the text.
                    const QFontMetrics fm(frame->font());
                    // Grabs just the caption's strip, its text width plus 12 pixels by one line of
                    // text, so that the controls inside the frame add little to the colour count.
                    const QImage strip =
                        frame->grab(QRect(0, 0, fm.horizontalAdvance(frame->title()) + 12, fm.height())).toImage();
                    QHash<QRgb, int> counts;
                    for (int y = 0; y < strip.height(); ++y)
                        for (int x = 0; x < strip.width(); ++x) ++counts[strip.pixel(x, y)];
                    // If no pixel has the value 0, its count reads as 0 and the first colour met
                    // replaces it. Reading with value() matters here, as operator[] would insert
                    // an entry while the hash is being iterated.
                    QRgb commonest = 0;
                    for (auto it = counts.begin(); it != counts.end(); ++it)
                        if (it.value() > counts.value(commonest)) commonest = it.key();
                    bg = QColor(commonest);
                    // Starting from the background means a contrast of 1, so any other colour in
                    // the strip beats it. A caption drawn in the background's own colour would
                    // stay at 1 and fail below.
                    fg = bg;
                    for (auto it = counts.begin(); it != counts.end(); ++it)
                        if (Contrast(QColor(it.key()), bg) > Contrast(fg, bg)) fg = QColor(it.key());
                } else {
                    // Widgets that carry no text of their own, such as the run indicator, have no
                    // contrast to check.
                    continue;
                }
                // 4.5 is the ratio WCAG asks for text of normal size at level AA.
                EXPECT_GE(Contrast(fg, bg), 4.5) << w->objectName().toStdString() << ": " << fg.name().toStdString()
                                                 << " on " << bg.name().toStdString();
            }
            // Where the palette lets them, opaque labels show their frame's
            // background as the frame draws it: the frame without its
            // controls, where the label stands.
            if (std::string(p.name) != "light") continue;
            for (QGroupBox* frame : window.findChildren<QGroupBox*>()) {
                const QList<QWidget*> children = frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
                // grab() paints children too, so they are hidden for the picture of the bare frame
                // and shown again before the labels are grabbed.
                for (QWidget* c : children) c->hide();
                const QImage bare = frame->grab().toImage();
                for (QWidget* c : children) c->show();
                for (QLabel* label : frame->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
                    if (!label->autoFillBackground()) continue;
                    const QImage drawn = label->grab().toImage();
                    const QPoint at = label->geometry().center();
                    // The label's pixel near its corner, clear of the text, is compared with the
                    // frame's pixel at the label's centre: the label is filled with one colour,
                    // the one taken from its middle.
                    EXPECT_EQ(drawn.pixelColor(1, 1), bare.pixelColor(at)) << label->objectName().toStdString();
                }
            }
        }
        QApplication::setPalette(original);
    }
}

// A style that draws each frame's inside a shade that changes from its left
// edge to its right and from its top to its bottom, so that no two places in
// a frame show the same colour.
class ShadedFrames : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style it wraps, and whatever this class does not
    // draw is passed on to it.
    ShadedFrames() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_FrameGroupBox) return QProxyStyle::drawPrimitive(element, option, painter, widget);
        // The shade runs along the diagonal. Red rises from 208 to 240 while blue falls from 240
        // to 192, so the middle of a frame is about (224, 220, 216).
        QLinearGradient shade(option->rect.topLeft(), option->rect.bottomRight());
        shade.setColorAt(0, QColor(0xd0, 0xe0, 0xf0));
        shade.setColorAt(1, QColor(0xf0, 0xd8, 0xc0));
        painter->fillRect(option->rect, shade);
    }
};

// An opaque label (and the run indicator) shows the background its frame
// draws where it stands, whatever the style draws there.
TEST(Theme, OpaqueLabelsTakeTheShadeOfTheirFrameWhereTheyStand) {
    // Kept as a name and not as a pointer, because QApplication deletes the style it had when a
    // new one is set.
    const QString originalStyle = QApplication::style()->name();
    QApplication::setStyle(new ShadedFrames);
    {
        // The block destroys the window before the original style comes back, so no widget
        // outlives the style it was built with.
        qt::MainWindow window;
        window.Load();
        QSet<QRgb> shades;
        for (QGroupBox* frame : window.findChildren<QGroupBox*>()) {
            QImage bare(frame->size(), QImage::Format_ARGB32);
            // render() below draws over what is already in the image, so it starts as the plain
            // window colour and not as undefined pixels.
            bare.fill(frame->palette().color(QPalette::Window));
            // DrawChildren is left out of the flags, so the labels do not cover the background
            // being sampled.
            frame->render(&bare, QPoint(), QRegion(), QWidget::DrawWindowBackground);
            for (QWidget* w : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (!w->autoFillBackground()) continue;
                SCOPED_TRACE(w->objectName().toStdString());
                const QColor there = bare.pixelColor(w->geometry().center());
                // Compared by name, in the form #rrggbb, which leaves the alpha channel out.
                EXPECT_EQ(w->palette().color(QPalette::Window).name(), there.name());
                shades.insert(there.rgb());
            }
        }
        // Without this, a style that painted all frames in one flat colour would pass the
        // comparison above and prove nothing about position.
        EXPECT_GE(shades.size(), 5) << "the labels stand where the frames differ";
    }
    QApplication::setStyle(QStyleFactory::create(originalStyle));
}

TEST(Theme, AWindowOpenWhenTheDesktopTurnsDarkFollows) {
    const QPalette original = QApplication::palette();
    qt::MainWindow window;
    window.Load();
    window.show();
    QApplication::processEvents();
    // Set while the window is open, unlike in the first theme test, so the labels' colours must be
    // worked out again when the palette changes. The events processed next let that change reach
    // the widgets.
    QApplication::setPalette(DarkPalette());
    QApplication::processEvents();
    for (const char* name : {"Label7", "Label5_2"}) {
        auto* label = window.findChild<QLabel*>(name);
        label->ensurePolished();
        EXPECT_GE(Contrast(label->palette().color(QPalette::WindowText), WindowBehind(label)), 4.5) << name;
    }
    // The palette belongs to the whole application, so it is put back for the tests that run after
    // this one.
    QApplication::setPalette(original);
}
