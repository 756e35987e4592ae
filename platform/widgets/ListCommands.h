// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QAbstractButton;
class QAction;

namespace tolvane::qt {

class LogView;

// What the window does with one of its lists: the list's context menu, which
// copies the selected line or all lines, saves the lines as text or CSV in a
// file the operator chooses, and clears the list through its Clear button;
// and Ctrl+C, which copies the selected line.
//
// The selected line is copied as it came, its carriage returns and line
// feeds kept. All lines are copied as Save as text writes them: each line as
// the list shows it, <CR> and <LF> marking its line ends, followed by a line
// feed, so that a line of the copy is a line of the list.
//
// It lives as long as its view (it is the view's child).
class ListCommands : public QObject {
    Q_OBJECT

public:
    // The button whose click the context menu's Clear runs; none leaves Clear out of use.
    explicit ListCommands(LogView* view, QAbstractButton* clearButton = nullptr);
    // The commands of a view; null for a view without.
    static ListCommands* Of(const LogView* view);

    // An action of the window's, shown at the end of the context menu.
    void AddMenuAction(QAction* action) { extraActions_.append(action); }

    enum class FileFormat { Text, Csv };
    // Every line as a text file holds it: each followed by a line feed.
    static QString AllLines(const LogView& view);
    // Writes the lines to a file, UTF-8: as text, each line as the list
    // shows it, or in the tool's CSV form (lines::CsvHeader) with the pieces
    // of each line's note, the link and the list named in their columns. An
    // error raises a RuntimeError that names the file.
    static void Save(const LogView& view, const QString& path, FileFormat format, const std::string& link = {},
                     const std::string& list = {});
    // The link and the list that Save as… names in a CSV's columns.
    void SetCsvNames(std::string link, std::string list) {
        csvLink_ = std::move(link);
        csvList_ = std::move(list);
    }
    // Asks where to save, and in which format; an empty path when the
    // operator cancels. The standard file dialog unless one is given.
    using FileChooser = std::function<QString(FileFormat& format)>;
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

    // The context menu's commands.
    void CopyLine() const;
    void CopyAll() const;
    void SaveAs();
    void ClearByButton();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowMenu(const QPoint& globalPos);

    LogView* view_;
    QPointer<QAbstractButton> clearButton_;
    QList<QAction*> extraActions_;
    FileChooser chooseFile_;
    std::string csvLink_, csvList_;
};

}  // namespace tolvane::qt
