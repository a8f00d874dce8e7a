#ifndef PRODUCTINILINES_H
#define PRODUCTINILINES_H

#include "productini.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// The three kinds of product ini lines with named fields, how a line read
// from a file becomes one (or why it cannot), and the value the publisher
// writes for one. The plan reads lines only through the parse functions and
// the publisher writes them only through valueOf(), so both sides agree on
// every field's place.

// A file to install. Key: the download's name. Value "digest::size" for a
// plain file installed under its key, or
// "digest::size::targetDigest::targetSize::targetPath" for a packed one.
struct ProductFileLine
{
    QString key;
    // Of the download itself.
    QString digest;
    quint64 size = 0;
    // The five-field form; its target may still be empty, which installs the
    // download under its key like a plain file.
    bool hasTargetFields = false;
    // Of the installed file.
    QString targetDigest;
    quint64 targetSize = 0;
    QString targetPath;
};

// A patch from an installed copy to a new file. Key: the patch's name, ending
// in "_patch_". Value "digest::size::baseDigest::baseSize::targetPath".
struct ProductPatchLine
{
    QString key;
    // Of the patch.
    QString digest;
    quint64 size = 0;
    // Of the installed copy the patch starts from.
    QString baseDigest;
    quint64 baseSize = 0;
    QString targetPath;
};

// An installed path to delete, in the section "delete". Value: its code.
// Codes up to LastPlainDeleteCode and the code ExtraDeleteCode delete the
// path (a file, or an empty directory); RecursiveDeleteCode deletes a
// directory with everything in it. The others (10, 11, 13 and above) are
// left to other readers of the file and ignored here.
struct ProductDeleteLine
{
    static constexpr int RecursiveDeleteCode = 2;
    static constexpr int LastPlainDeleteCode = 9;
    static constexpr int ExtraDeleteCode = 12;

    QString path;
    // Anything but a decimal number reads as 0.
    int code = 0;

    bool deletes() const { return code <= LastPlainDeleteCode || code == ExtraDeleteCode; }
    bool deletesRecursively() const { return code == RecursiveDeleteCode; }
};

class ProductIniLines
{
public:
    ProductIniLines() = delete;

    // Whether a line of a file section is a patch line rather than a file line.
    static bool isPatchKey(const QString& key);
    static bool isDeleteSection(const QString& sectionName);

    // The typed line, or no value with the reason in *rejection (which may
    // be null). Every path is checked with ProductIni::isContainedPath.
    static std::optional<ProductFileLine> parseFileLine(const ProductIni::Line& line,
                                                        QString* rejection = nullptr);
    static std::optional<ProductPatchLine> parsePatchLine(const ProductIni::Line& line,
                                                          QString* rejection = nullptr);
    static std::optional<ProductDeleteLine> parseDeleteLine(const ProductIni::Line& line,
                                                            QString* rejection = nullptr);

    // The value to write for a line; its key is the line's key (path).
    static QString valueOf(const ProductFileLine& line);
    static QString valueOf(const ProductPatchLine& line);
    static QString valueOf(const ProductDeleteLine& line);
};

#endif // PRODUCTINILINES_H
