// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/ListCommands.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QFileDialog>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <string>
#include "platform/qt/DialogFolders.h"

#include "base/RuntimeError.h"
#include "lines/LineNotes.h"
#include "platform/widgets/LogView.h"

namespace tolvane::qt {

// Turns menu choices and the copy key into reads of the view's rows, which go to the clipboard or
// into a file. The constructor sets the object name by which Of finds it again, connects the
// view's menu request to ShowMenu and filters the view's events. SaveAs settles path and format,
// hands them to the static Save and shows its RuntimeError in a message box. AllLines and the text
// branch of Save build lines alike and must change together.
ListCommands::ListCommands(LogView* view, QAbstractButton* clearButton)
    : QObject(view), view_(view), clearButton_(clearButton) {
    setObjectName(QStringLiteral("listCommands"));
    connect(view_, &LogView::ContextMenuRequested, this, &ListCommands::ShowMenu);
    view_->installEventFilter(this);
}

bool ListCommands::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+C in the list copies its current line.
    if (watched == view_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        CopyLine();
        // Taken here, the key never reaches the view's own keyPressEvent, even when no line is
        // selected and nothing was copied.
        return true;
    }
    return false;
}

ListCommands* ListCommands::Of(const LogView* view) {
    return view ? view->findChild<ListCommands*>(QStringLiteral("listCommands"), Qt::FindDirectChildrenOnly) : nullptr;
}

QString ListCommands::AllLines(const LogView& view) {
    std::string text;
    for (int row = 0; row < view.Count(); ++row) {
        text += lines::TextFileLine(view.LineBytes(row));
        text += '\n';
    }
    return QString::fromStdString(text);
}

void ListCommands::Save(const LogView& view, const QString& path, FileFormat format, const std::string& link,
                        const std::string& list) {
    // QSaveFile writes beside the target and replaces it only in commit, so a throw before that
    // leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
    std::string chunk;
    auto flush = [&] {
        if (file.write(chunk.data(), static_cast<qint64>(chunk.size())) != static_cast<qint64>(chunk.size()))
            throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
        chunk.clear();
    };
    if (format == FileFormat::Csv) chunk = lines::CsvHeader();
    for (int row = 0; row < view.Count(); ++row) {
        if (format == FileFormat::Csv) {
            chunk += lines::CsvRow(link, list, view.LineBytes(row), lines::DecodeNote(view.NoteBytes(row)));
        } else {
            chunk += lines::TextFileLine(view.LineBytes(row));
            chunk += '\n';
        }
        // Checked after each whole line, so a chunk may pass 65536 bytes by part of a line; memory
        // stays bounded however long the list is.
        if (chunk.size() >= 1 << 16) flush();
    }
    // Writes what is left below the limit. For an empty list in text form that is zero bytes,
    // which counts as a full write.
    flush();
    if (!file.commit()) throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
}

void ListCommands::CopyLine() const {
    // With no current row the clipboard keeps what it held.
    if (view_->CurrentRow() >= 0) QGuiApplication::clipboard()->setText(view_->Line(view_->CurrentRow()));
}

void ListCommands::CopyAll() const {
    QGuiApplication::clipboard()->setText(AllLines(*view_));
}

void ListCommands::SaveAs() {
    FileFormat format = FileFormat::Text;
    QString path;
    if (chooseFile_) {
        path = chooseFile_(format);
    } else {
        const QString text = tr("Text (*.txt)"), csv = tr("CSV (*.csv)");
        QString filter = text;
        const QString name = view_->accessibleName().remove(QLatin1Char(':')).trimmed();
        path = QFileDialog::getSaveFileName(view_, tr("Save as"),
                                            DialogFolders::Start(QStringLiteral("list"), name + QStringLiteral(".txt")),
                                            text + QStringLiteral(";;") + csv, &filter);
        DialogFolders::Chosen(QStringLiteral("list"), path);
        // Either sign is enough for CSV: "a.csv" under the text filter is CSV, and so is "a.txt"
        // under the CSV filter.
        format = filter == csv || path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ? FileFormat::Csv
                                                                                             : FileFormat::Text;
    }
    if (path.isEmpty()) return;
    try {
        Save(*view_, path, format, csvLink_, csvList_);
    } catch (const RuntimeError& e) {
        QMessageBox::warning(view_, tr("Save as"), QString::fromStdString(e.Description()));
    }
}

void ListCommands::ClearByButton() {
    // The click runs whatever the window connected to the button. The QPointer turns null if the
    // button is destroyed first.
    if (clearButton_) clearButton_->click();
}

void ListCommands::ShowMenu(const QPoint& globalPos) {
    QMenu menu(view_);
    QAction* copy = menu.addAction(tr("Copy line"), this, &ListCommands::CopyLine);
    // Outside the menu the key works through eventFilter, as this action goes when the menu does.
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(view_->CurrentRow() >= 0);
    menu.addAction(tr("Copy all lines"), this, &ListCommands::CopyAll)->setEnabled(view_->Count() > 0);
    menu.addAction(tr("Save as…"), this, &ListCommands::SaveAs)->setEnabled(view_->Count() > 0);
    menu.addSeparator();
    menu.addAction(tr("Clear"), this, &ListCommands::ClearByButton)->setEnabled(clearButton_ != nullptr);
    if (!extraActions_.isEmpty()) {
        menu.addSeparator();
        // The menu does not own these actions, so they outlive it and can be shown again.
        menu.addActions(extraActions_);
    }
    menu.exec(globalPos);
}

}  // namespace tolvane::qt
