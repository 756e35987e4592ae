// SPDX-License-Identifier: Apache-2.0
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "platform/qt/Dispatch.h"

namespace tolvane::qt {
namespace {

QPointer<QWidget>& Owner() {
    static QPointer<QWidget> owner;
    return owner;
}

}  // namespace

void SetMessageOwner(QWidget* owner) {
    Owner() = owner;
}

void ShowErrorMessage(const std::string& handler, const std::string& description) {
    PrintError(handler, description);
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;

    static QPointer<QMessageBox> box;
    static std::string lastText;
    static int repeats = 0;
    // What went wrong, in the operator's words, and where, for the record.
    const std::string text = description + "\n\n(run-time error in " + handler + ")";
    if (!box.isNull() && (!box->isVisible() || box->parentWidget() != Owner().data())) {
        box->close();  // a message the operator closed, or of another owner, is not taken up again
        box = nullptr;
    }
    if (box.isNull()) {
        // Owned by the main window, not by whichever window happens to be
        // active: a message of its own would keep the program alive after
        // the main window closed.
        box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tolvane"), QString(), QMessageBox::Ok,
                              Owner().data());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->setWindowModality(Qt::NonModal);
        box->setObjectName(QStringLiteral("runtimeErrorMessage"));
        box->setTextFormat(Qt::PlainText);  // descriptions quote what was typed: never read as markup
        lastText.clear();
    }
    repeats = text == lastText ? repeats + 1 : 1;
    lastText = text;
    QString shown = QString::fromStdString(text);
    if (repeats > 1) shown += QStringLiteral("\n\n(%1 times)").arg(repeats);
    box->setText(shown);
    box->show();
}

}  // namespace tolvane::qt
