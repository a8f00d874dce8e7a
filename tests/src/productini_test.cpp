// Reading a product ini: the publisher's plain lines and everything else the
// INI format allows come back the same way (sections and keys sorted, the
// last of equal keys kept, keys in the deepest section they name), and a
// release of 200,000 files fits the caps and reads without holding its text
// several times over.
#include "peakmemory.h"
#include "productini.h"
#include "productinilines.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

QString writeIni(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("product.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return QString();
    return path;
}

// "section: key=value; key=value | section: ..." for comparing in one line.
QString describe(const ProductIni& ini)
{
    QStringList sections;
    for (const ProductIni::Section& section : ini.sections()) {
        QStringList lines;
        for (const ProductIni::Line& line : section.lines)
            lines << line.key + QLatin1Char('=') + line.value;
        sections << section.name + QStringLiteral(": ") + lines.join(QStringLiteral("; "));
    }
    return sections.join(QStringLiteral(" | "));
}

TEST(ProductIniTest, ReadsLikeTheIniFormat)
{
    const struct {
        const char* what;
        QByteArray text;
        QString expected;
        QString product;
        QString version;
    } cases[] = {
        {"publisher's lines, sorted", "product=client_linux_amd64\nversion=7\n[lib]\nz=1::2\na/b.so=3::4\n[data]\nx=5\n",
         "data: x=5 | lib: a/b.so=3::4; z=1::2", "client_linux_amd64", "7"},
        {"CRLF line ends", "version=3\r\n[s]\r\nk=v\r\n\r\n", "s: k=v", "", "3"},
        // The INI reader keeps a byte order mark in the first key.
        {"a byte order mark", "\xEF\xBB\xBFversion=3\n[s]\nk=v\n", "s: k=v", "", ""},
        {"last of equal keys kept", "[s]\nk=1\nk=2\n[t]\na=x\n[s]\nk=3\nb=y\n",
         "s: b=y; k=3 | t: a=x", "", ""},
        {"a key in a deeper section", "[a]\nb/c=1\nb=2\n[a/b]\nd=3\n", "a: b=2 | a/b: c=1; d=3", "",
         ""},
        {"a section without lines", "[empty]\n[s]\nk=v\n", "empty:  | s: k=v", "", ""},
        {"empty value", "[s]\nk=\n", "s: k=", "", ""},
        {"keys outside sections other than the identity dropped", "other=1\n[s]\nk=v\n", "s: k=v",
         "", ""},
        // Not the publisher's plain form: read by the INI format's own rules.
        {"quoted value with a comma", "[s]\nk=\"a,b\"\n", "s: k=a,b", "", ""},
        {"unquoted comma list", "[s]\nk=a,b\n", "s: k=a,b", "", ""},
        {"spaces around the equals sign", "[s]\nk = v \n", "s: k=v", "", ""},
        {"comment line", "; a comment\n[s]\nk=v\n", "s: k=v", "", ""},
        {"escaped space in a key", "[s]\na%20b=v\n", "s: a b=v", "", ""},
        {"backslash in a key", "[s]\na\\b=v\n", "s: a/b=v", "", ""},
        // The publisher's form of a path in a key: the INI format writes "/" as a backslash.
        {"publisher's backslash keys", "[lib]\nx86\\a.so=1::2\nb=3\n", "lib: b=3; x86/a.so=1::2", "",
         ""},
        {"backslash keys in a deeper section", "[a]\nb\\c=1\n[a\\b]\nd=3\n", "a:  | a/b: c=1; d=3", "",
         ""},
        {"UTF-8 key", "[s]\n\xC3\xA4.txt=v\n", QString::fromUtf8("s: \xC3\xA4.txt=v"), "", ""},
        {"general section holds the identity", "[General]\nversion=4\n[s]\nk=v\n", "s: k=v", "",
         "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = writeIni(dir, c.text);
        ASSERT_FALSE(path.isEmpty());
        const ProductIni ini = ProductIni::read(path);
        EXPECT_EQ(describe(ini), c.expected);
        EXPECT_EQ(ini.product().value_or(QString()), c.product);
        EXPECT_EQ(ini.version().value_or(QString()), c.version);
    }
}

// A release of 200,000 files with long paths is within the caps, and reading
// it holds little more than the lines it yields: not the text again and
// again as a general INI reader does.
TEST(ProductIniTest, ReleaseOf200000FilesFitsAndReadsInBoundedMemory)
{
    const int files = 200000;
    const QString digest(128, QLatin1Char('f'));
    const QString folder = QStringLiteral("data/a-rather-long-folder-name/another-level-below-it");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("product.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Written a section at a time, so that the text is never held here whole.
    file.write("product=client_linux_amd64\nversion=9\n");
    for (int section = 0; section < 4; ++section) {
        QByteArray text = "[section" + QByteArray::number(section) + "]\n";
        for (int i = section; i < files; i += 4) {
            const QString target = folder + QStringLiteral("/file-%1.bin").arg(i, 6, 10, QLatin1Char('0'));
            const ProductFileLine line{target + QStringLiteral("._lzma2_"), digest, 4000, true,
                                       digest, 9000, target};
            // Keys as the publisher writes them: "/" as a backslash.
            text += line.key.toLatin1().replace('/', '\\') + '=' +
                    ProductIniLines::valueOf(line).toLatin1() + '\n';
            if (text.size() > (1 << 20)) {
                ASSERT_EQ(file.write(text), text.size());
                text.clear();
            }
        }
        ASSERT_EQ(file.write(text), text.size());
    }
    file.close();
    const qint64 textSize = QFileInfo(path).size();
    ASSERT_LE(textSize, ProductIni::MaxTextSize) << "200,000 lines of " << textSize / files
                                                 << " bytes";

    const qint64 before = peakResidentBytes();
    {
        const ProductIni ini = ProductIni::read(path);
        ASSERT_EQ(ini.sections().size(), 4);
        EXPECT_EQ(ini.lineCount(), files);
        const ProductIni::Line& last = ini.sections().last().lines.last();
        const auto parsed = ProductIniLines::parseFileLine(last);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->targetPath, folder + QStringLiteral("/file-199999.bin"));
        EXPECT_EQ(parsed->targetSize, 9000u);
        EXPECT_EQ(ini.identity()->version, 9);
    }
    // The lines themselves take twice the text (16-bit characters) and a
    // little per line; a copy of the text more would pass the bound.
    const qint64 growth = peakResidentBytes() - before;
    std::printf("text %lld bytes, peak growth while reading %lld bytes\n",
                static_cast<long long>(textSize), static_cast<long long>(growth));
    if (peakMemoryIsMeaningful()) {
        EXPECT_LT(growth, textSize * 5 / 2);
    }
}

} // namespace
