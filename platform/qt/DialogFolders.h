// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QString>

class QSettings;

namespace tolvane::qt {

// Where each file dialog opens: in the folder last chosen in it, where the
// settings are kept; in the current folder while none are.
class DialogFolders {
public:
    // The settings that keep the folders (nullptr: none are kept). The caller
    // keeps them alive while they are in use.
    static void Use(QSettings* settings);
    // What the dialog named `dialog` starts with: the file's name in its last folder.
    static QString Start(const QString& dialog, const QString& fileName);
    // The file the operator chose in it; an empty path (cancelled) changes nothing.
    static void Chosen(const QString& dialog, const QString& path);
};

}  // namespace tolvane::qt
