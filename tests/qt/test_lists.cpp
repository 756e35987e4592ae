// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

#include "QtTestSupport.h"
#include "WindowFixture.h"
#include "base/RuntimeError.h"
#include "platform/widgets/ListCommands.h"
#include "platform/widgets/LogView.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::Spin;

namespace {

using Lists = testsupport::WindowTest;

// Opens the view's context menu the way given and triggers the command of
// that text once the menu is up; false when no menu came up with it enabled.
bool ChooseFromMenu(const std::function<void()>& open, const QString& command) {
    bool chosen = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions())
            if (action->text() == command && action->isEnabled()) {
                chosen = true;
                menu->close();
                action->trigger();
                return;
            }
        menu->close();
    });
    open();
    return chosen;
}

// As a right click in the middle of the list does.
bool ChooseFromContextMenu(qt::LogView* view, const QString& command) {
    return ChooseFromMenu(
        [view] {
            const QPoint at = view->viewport()->rect().center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
            QApplication::sendEvent(view->viewport(), &event);
        },
        command);
}

}  // namespace

TEST_F(Lists, TheContextMenu) {
    Open(1);
    qt::LogView* list = ui().lstReceiveTimeOut;
    list->AddLine("01:7:14:05:09", "14:05:09.123\x1f\x1ftime-out 5000 ms");
    list->AddLine("02:7:14:05:15", "14:05:15.130\x1f\x1ftime-out 5000 ms");
    list->AddLine("with, \"quotes\"\r");
    qt::ListCommands* commands = qt::ListCommands::Of(list);
    ASSERT_NE(commands, nullptr);

    // All lines as Save as text writes them; the line itself as it came.
    EXPECT_TRUE(ChooseFromContextMenu(list, "Copy all lines"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "01:7:14:05:09\n02:7:14:05:15\nwith, \"quotes\"<CR>\n");
    EXPECT_TRUE(ChooseFromContextMenu(list, "Copy line"));  // the right click selected the line under it
    EXPECT_EQ(list->CurrentRow(), 2);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "with, \"quotes\"\r");
    QGuiApplication::clipboard()->clear();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "with, \"quotes\"\r") << "Ctrl+C copies the line as it came";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        qt::ListCommands::FileFormat format;
        const char* name;
        QByteArray contents;
    } saves[] = {
        {qt::ListCommands::FileFormat::Text, "lines.txt", "01:7:14:05:09\n02:7:14:05:15\nwith, \"quotes\"<CR>\n"},
        {qt::ListCommands::FileFormat::Csv, "lines.csv",
         "time,link,list,kind,line,round_trip_ms,reason\r\n"
         "14:05:09.123,window,ReceiveTimeOut,,01:7:14:05:09,,time-out 5000 ms\r\n"
         "14:05:15.130,window,ReceiveTimeOut,,02:7:14:05:15,,time-out 5000 ms\r\n"
         ",window,ReceiveTimeOut,,\"with, \"\"quotes\"\"<CR>\",,\r\n"},
    };
    for (const auto& s : saves) {
        const QString path = dir.filePath(s.name);
        commands->SetFileChooser([&](qt::ListCommands::FileFormat& format) {
            format = s.format;
            return path;
        });
        EXPECT_TRUE(ChooseFromContextMenu(list, "Save as…"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << s.name;
        EXPECT_EQ(file.readAll(), s.contents) << s.name;
    }
    ChooseFromContextMenu(list, "Copy all lines");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), saves[0].contents)
        << "Copy all lines and Save as text agree";
    // Cancelling the dialog writes nothing.
    commands->SetFileChooser([](qt::ListCommands::FileFormat&) { return QString(); });
    EXPECT_TRUE(ChooseFromContextMenu(list, "Save as…"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    // A file that cannot be written is an error, not a file.
    EXPECT_THROW(qt::ListCommands::Save(*list, dir.filePath("missing/lines.txt"), qt::ListCommands::FileFormat::Text),
                 RuntimeError);

    // Clear is the list's own Clear button.
    QSignalSpy clicked(ui().cmdClearReceiveTimeOut, &QAbstractButton::clicked);
    EXPECT_TRUE(ChooseFromContextMenu(list, "Clear"));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_TRUE(errors.errors.empty());
}

// The keyboard opens a list's context menu as the mouse does: the Menu key
// (which the window system reports as a context menu asked for from the
// keyboard), and Shift+F10; the menu's commands work on the current line.
TEST_F(Lists, TheKeyboardOpensTheContextMenu) {
    Open(1);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    qt::LogView* list = ui().lstWinsockError;
    list->AddLine("01:9:14:05:09");
    list->AddLine("02:9:14:05:10");
    list->setFocus();
    list->SetCurrentRow(1);
    const struct {
        const char* way;
        std::function<void()> press;
    } ways[] = {
        {"the Menu key",
         [&] {
             QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), list->mapToGlobal(QPoint()));
             QApplication::sendEvent(list, &menuKey);
         }},
        {"Shift+F10", [&] { QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        QGuiApplication::clipboard()->clear();
        EXPECT_TRUE(ChooseFromMenu(w.press, "Copy line"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "02:9:14:05:10");
        EXPECT_EQ(list->CurrentRow(), 1) << "the keyboard's menu keeps the current line";
    }
    // F10 alone is not the menu.
    EXPECT_FALSE(ChooseFromMenu([&] { QTest::keyClick(list, Qt::Key_F10); }, "Copy line"));
}

// The run indicator takes no focus, so its menu opens only under the mouse;
// each of its commands is also in Receive's menu, which the keyboard opens.
TEST_F(Lists, TheRunIndicatorsCommandsAreInReceivesMenuToo) {
    Open(1);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(ui().shpRun->focusPolicy(), Qt::NoFocus);
    auto texts = [](const std::function<void()>& open) {
        QStringList seen;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* action : menu->actions())
                if (!action->isSeparator()) seen << action->text();
            menu->close();
        });
        open();
        return seen;
    };
    const QStringList indicator = texts([&] {
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(4, 4), ui().shpRun->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(ui().shpRun, &click);
    });
    ASSERT_FALSE(indicator.isEmpty());
    qt::LogView* receive = ui().lstReceive;
    receive->setFocus();
    const QStringList keyboard = texts([&] { QTest::keyClick(receive, Qt::Key_F10, Qt::ShiftModifier); });
    for (const QString& command : indicator) EXPECT_TRUE(keyboard.contains(command)) << command.toStdString();
    // And it works from there: Notify me ticks and unticks as in the indicator's menu.
    receive->setFocus();
    ASSERT_TRUE(ChooseFromMenu([&] { QTest::keyClick(receive, Qt::Key_F10, Qt::ShiftModifier); }, "Notify me"));
    EXPECT_TRUE(window.NotifyAction()->isChecked());
    receive->setFocus();
    ASSERT_TRUE(ChooseFromMenu([&] { QTest::keyClick(receive, Qt::Key_F10, Qt::ShiftModifier); }, "Notify me"));
    EXPECT_FALSE(window.NotifyAction()->isChecked());
}

// Sub Error's entries are a count line and the lines that continue it: when
// the list passes its bound, whole entries go, and the list never begins
// with a line whose count line has gone.
TEST_F(Lists, AFullListDropsWholeEntries) {
    Open(1);
    qt::QtListBox list(ui().lstSubError);
    LineNote first, continues;
    continues.continuation = true;
    // Entries of three lines: the bound's tenth ends inside an entry.
    const int entries = static_cast<int>(lines::LineStore::kMaxLines) / 3 + 1;
    for (int e = 0; e < entries; ++e) {
        list.AddItem(std::to_string(e) + ":", first);
        list.AddItem("  where", continues);
        list.AddItem("  what", continues);
    }
    ASSERT_LT(list.ListCount(), entries * 3) << "the list passed its bound";
    EXPECT_EQ(list.ListCount() % 3, 0);
    EXPECT_FALSE(list.Note(0).continuation);
    EXPECT_EQ(list.List(0), std::to_string(entries - list.ListCount() / 3) + ":");
    EXPECT_TRUE(list.Note(1).continuation) << "the flag reads back from the list";
}
