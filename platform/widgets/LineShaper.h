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
#include <initializer_list>

namespace tolvane::qt {

// Lays out lines of a list out of pieces kept from line to line. The lines
// of a log are much alike: the same date, the same reply, only the time
// moving on. A line of printable ASCII is cut into pieces: each blank, each
// run of digits and each run of other characters; each piece is shaped once
// (the toolkit's shaping of that text in the list's font, kerning and
// ligatures within it included) and kept, and a line is put together from
// its pieces, each after the one before. Where two pieces meet, what
// matters is the pair of characters on either side: the first line that
// brings a pair not met before is also shaped whole, once, and where it lays
// out as its pieces side by side, its pairs are known to keep apart; where
// it does not, each of its new pairs is shaped whole to find those that do
// not, and a line with such a pair is always shaped whole. The glyphs of a
// line put together stand where shaping the whole line puts them, as long
// as the font's shaping looks no further than the neighbouring character
// across a piece's edge (kerning pairs, ligatures of letters), which is how
// the fonts of a desktop shape Latin text. For any other line Shape says no
// and the line is shaped whole, as the toolkit does. A run of digits not met
// before (the seconds of a time, a count) is put together from the single
// digits, without shaping, where the font shapes no two digits side by side
// other than each on its own: that is known from one text that holds every
// pair of digits, shaped once.
class LineShaper {
public:
    void SetFont(const QFont& font);
    // The line's glyphs where the toolkit's shaping of it as one text, with
    // no wrapping, places them, from its top left; and how far it reaches.
    bool Shape(const QString& text, QGlyphRun& run, qreal& advance);
    // The height of such a line, as the toolkit lays it out.
    qreal Height();

    static constexpr int kMaxKept = 1024;  // pieces; past it they are shaped anew

    // How many texts have been laid out by the toolkit's shaping.
    int Shaped() const { return shaped_; }

private:
    struct Piece {
        QList<quint32> glyphs;
        QList<QPointF> positions;  // from the piece's top left
        qreal advance = 0;
        bool whole = false;  // one run of glyphs in one font
    };
    Piece ShapeWhole(const QString& text);
    const Piece* Kept(const QString& text);
    std::uint8_t& Pair(char a, char b);
    bool Apart(char a, char b);
    // Whether no two digits side by side shape other than each on its own.
    bool DigitsApart();
    // The piece put after the line's end.
    static void Append(Piece& line, const Piece& piece);
    // The text's characters side by side, each as it is shaped alone; false
    // where one of them is not one run of glyphs.
    bool SideBySide(const QString& text, Piece& out);
    // Whether the pieces side by side lay out as the whole does.
    static bool Same(const Piece& whole, std::initializer_list<const Piece*> pieces);

    QFont font_;
    QRawFont raw_;
    bool rawKnown_ = false;
    qreal height_ = -1;
    QHash<QString, Piece> pieces_;
    std::array<std::uint8_t, 128 * 128> pairs_{};  // 0 not yet shaped, 1 apart, 2 not
    std::uint8_t digits_ = 0;                      // DigitsApart: 0 not yet shaped, 1 apart, 2 not
    int shaped_ = 0;
};

}  // namespace tolvane::qt
