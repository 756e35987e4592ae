// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QString>
#include <array>
#include <cstdint>

namespace tolvane::qt {

// Lays out lines of a list out of pieces kept from line to line. The lines
// of a log are much alike: the same date, the same reply, only the time
// moving on. A line of printable ASCII is cut into pieces: each blank, each
// run of digits and each run of other characters; each piece is shaped once
// (the toolkit's shaping of that text in the list's font, kerning and
// ligatures within it included) and kept, and a line is put together from
// its pieces, each after the one before. Where two pieces meet, the pair of
// characters on either side is shaped once, whole, and only where it lays
// out as its two pieces side by side does a line go together across such a
// meeting: the glyphs then stand where shaping the whole line puts them, as
// long as the font's shaping looks no further than the neighbouring
// character across a piece's edge (kerning pairs, ligatures of letters),
// which is how the fonts of a desktop shape Latin text. Otherwise, and for
// any other line, Shape says no and the line is shaped whole, as the toolkit
// does.
class LineShaper {
public:
    void SetFont(const QFont& font);
    // The line's glyphs where the toolkit's shaping of it as one text, with
    // no wrapping, places them, from its top left; and how far it reaches.
    bool Shape(const QString& text, QGlyphRun& run, qreal& advance);
    // The height of such a line, as the toolkit lays it out.
    qreal Height();

    static constexpr int kMaxKept = 1024;  // pieces; past it they are shaped anew

private:
    struct Piece {
        QList<quint32> glyphs;
        QList<QPointF> positions;  // from the piece's top left
        qreal advance = 0;
        bool whole = false;  // one run of glyphs in one font
    };
    Piece ShapeWhole(const QString& text);
    const Piece* Kept(const QString& text);
    bool Apart(char a, char b);

    QFont font_;
    QRawFont raw_;
    bool rawKnown_ = false;
    qreal height_ = -1;
    QHash<QString, Piece> pieces_;
    std::array<std::uint8_t, 128 * 128> pairs_{};  // 0 not yet shaped, 1 apart, 2 not
};

}  // namespace tolvane::qt
