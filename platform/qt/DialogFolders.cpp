// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/DialogFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace tolvane::qt {
namespace {

// Shared by all dialogs and not owned; while null, Start returns the bare file name and Chosen
// does nothing.
QSettings* folders = nullptr;

QString Key(const QString& dialog) {
    return QStringLiteral("folders/") + dialog;
}

}  // namespace

void DialogFolders::Use(QSettings* settings) {
    folders = settings;
}

QString DialogFolders::Start(const QString& dialog, const QString& fileName) {
    if (!folders) return fileName;
    const QString folder = folders->value(Key(dialog)).toString();
    // The folder may have gone since it was kept.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return fileName;
    return QDir(folder).filePath(fileName);
}

void DialogFolders::Chosen(const QString& dialog, const QString& path) {
    if (!folders || path.isEmpty()) return;
    // Absolute, so a later change of current folder does not matter: /data/logs/a.txt keeps
    // /data/logs.
    folders->setValue(Key(dialog), QFileInfo(path).absolutePath());
}

}  // namespace tolvane::qt
