// The session record in update.ini, and reading the file safely.
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh temporary root holding the path of update.ini and an existing directory
// named quillcast_temp_3 that records can name as their download directory.
class UpdateIniDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_iniPath = m_root.filePath("update.ini");
        m_downloadDir = m_root.filePath("quillcast_temp_3");
        // The directory must exist before any record names it: a record whose directory is missing
        // counts as unusable, as the "download directory deleted by hand" case checks.
        ASSERT_TRUE(QDir().mkpath(m_downloadDir));
    }

    // Writes the whole file anew, so every case starts from exactly the given bytes.
    void writeIni(const QByteArray &content) { writeFile(m_iniPath, content); }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Returns an empty array when the file cannot be opened, so a missing file and an empty one
    // read the same here.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_root;
    QString m_iniPath;
    QString m_downloadDir;
};

TEST_F(UpdateIniDataTest, ModifiedRecordReadsBackAndKeepsOtherGroups)
{
    // The existing [current] group carries an extra key, stale, to show that rewriting the record
    // keeps keys it does not set.
    writeIni("[Channel]\nbeta=true\n\n[update]\nstreams=3\n\n[current]\nversion=1\nstale=kept\n");

    // The install path has a comma and a non-ASCII letter, which must survive the INI quoting and
    // read back unchanged.
    UpdateIniData::modifyIn(m_iniPath, 42, m_downloadDir, "/opt/qc3 client, ü", "client_linux_amd64");

    int version = 0;
    QString type, dir, installDir;
    ASSERT_TRUE(UpdateIniData::getFrom(m_iniPath, &version, &type, &dir, &installDir));
    EXPECT_EQ(version, 42);
    EXPECT_EQ(type, "client_linux_amd64");
    EXPECT_EQ(dir, m_downloadDir);
    EXPECT_EQ(installDir, "/opt/qc3 client, ü");

    QSettings settings(m_iniPath, QSettings::IniFormat);
    EXPECT_EQ(settings.value("Channel/beta").toString(), "true");
    EXPECT_EQ(settings.value("update/streams").toInt(), 3);
    EXPECT_EQ(settings.value("current/stale").toString(), "kept");
}

// Each unusable record must make getFrom return false and leave the out-parameters at their
// sentinels, -1 and "untouched"; the two null pointers show that callers may skip fields.
TEST_F(UpdateIniDataTest, UnusableRecordsLeaveOutParametersUntouched)
{
    const QByteArray dir = m_downloadDir.toUtf8();
    // A lower-case group name matters: a record under [Current] is not found. A value like 5,6 is
    // read as a list, not a number.
    const struct {
        const char *what;
        QByteArray content;
    } cases[] = {
        {"no file", QByteArray()},
        {"download directory deleted by hand",
         "[current]\nversion=5\ndir=" + m_root.filePath("gone").toUtf8() + "\ntype=client_linux_amd64\n"},
        {"version not a number", "[current]\nversion=5a\ndir=" + dir + "\ntype=client_linux_amd64\n"},
        {"version missing", "[current]\ndir=" + dir + "\ntype=client_linux_amd64\n"},
        {"type empty", "[current]\nversion=5\ndir=" + dir + "\ntype=\n"},
        {"dir empty", "[current]\nversion=5\ndir=\ntype=client_linux_amd64\n"},
        {"record in another group", "[Current]\nversion=5\ndir=" + dir + "\ntype=client_linux_amd64\n"},
        {"version is a list", "[current]\nversion=5,6\ndir=" + dir + "\ntype=client_linux_amd64\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing first lets the "no file" case, whose content is empty, run with no update.ini
        // at all.
        QFile::remove(m_iniPath);
        if (!c.content.isEmpty())
            writeIni(c.content);
        int version = -1;
        QString type = "untouched";
        EXPECT_FALSE(UpdateIniData::getFrom(m_iniPath, &version, &type, nullptr, nullptr));
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, "untouched");
    }
}

TEST_F(UpdateIniDataTest, EmptyInstallDirectoryIsUsable)
{
    // Unlike an empty dir or type, an empty qc3dir still makes a usable record.
    writeIni("[current]\nversion=5\ndir=" + m_downloadDir.toUtf8() + "\nqc3dir=\ntype=update_linux_amd64\n");
    QString installDir = "untouched";
    EXPECT_TRUE(UpdateIniData::getFrom(m_iniPath, nullptr, nullptr, nullptr, &installDir));
    EXPECT_EQ(installDir, "");
    // With every pointer null, getFrom only reports whether the record is usable.
    EXPECT_TRUE(UpdateIniData::getFrom(m_iniPath, nullptr, nullptr, nullptr, nullptr));
}

// The new copy reads its channel and settings from the update.ini beside it,
// so they travel with the record.
TEST_F(UpdateIniDataTest, TempIniHandsOverTheSessionAsClientRun)
{
    // The source record has type update_linux_amd64; the copy must say client_linux_amd64, as
    // checked below.
    writeIni("[Channel]\nbeta=true\n\n[update]\nstreams=2\n\n[current]\nversion=9\ndir="
             + m_downloadDir.toUtf8() + "\nqc3dir=/opt/qc3\ntype=update_linux_amd64\n");

    // The copy goes to update.ini inside the download directory, beside the new copy of the
    // program, and keeps all three groups.
    UpdateIniData::modifyTempIniFrom(m_iniPath, m_downloadDir);

    const QString target = m_downloadDir + "/update.ini";
    QSettings settings(target, QSettings::IniFormat);
    EXPECT_EQ(settings.childGroups(), QStringList({"Channel", "current", "update"}));
    EXPECT_TRUE(settings.value("Channel/beta").toBool());
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    EXPECT_EQ(settings.value("current/version").toInt(), 9);
    EXPECT_EQ(settings.value("current/dir").toString(), m_downloadDir);
    EXPECT_EQ(settings.value("current/qc3dir").toString(), "/opt/qc3");
    EXPECT_EQ(settings.value("current/type").toString(), "client_linux_amd64");
}

TEST_F(UpdateIniDataTest, TempIniWithoutUsableRecordWritesNothing)
{
    // A record without dir and type is unusable, so no copy is made.
    writeIni("[current]\nversion=9\n");
    UpdateIniData::modifyTempIniFrom(m_iniPath, m_downloadDir);
    EXPECT_FALSE(QFile::exists(m_downloadDir + "/update.ini"));
}

// Ending a session removes the record only: the settings beside it were put
// there by the user.
TEST_F(UpdateIniDataTest, RemovingTheRecordKeepsTheSettings)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        bool fileStays;
        QStringList groupsLeft;
    };
    // The record alone holds only the [current] group; the cases differ in what stands beside it.
    const QByteArray record = "[current]\nversion=9\ndir=/tmp/x\nqc3dir=/opt\ntype=t\n";
    // In the last case, the group holding a serialized value is dropped too, so nothing remains
    // and the file goes.
    const Case cases[] = {
        {"RecordOnly", record, false, {}},
        {"RecordAndChannel", "[Channel]\nbeta=true\n" + record, true, {"Channel"}},
        {"SettingsOnly", "[update]\nproxy=http://p:3128\n", true, {"update"}},
        {"SerializedValueBesideTheRecord", "[x]\nv=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n" + record,
         false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.content);
        UpdateIniData::removeRecordFrom(m_iniPath);
        ASSERT_EQ(QFile::exists(m_iniPath), c.fileStays);
        if (c.fileStays) {
            EXPECT_EQ(QSettings(m_iniPath, QSettings::IniFormat).childGroups(), c.groupsLeft);
        }
    }
    // Removing from a missing file must not create one.
    UpdateIniData::removeRecordFrom(m_root.filePath("missing.ini"));
    EXPECT_FALSE(QFile::exists(m_root.filePath("missing.ini")));
}

// A serialized list that claims two billion elements: decoding it exhausts memory.
const QByteArray MemoryBomb = "@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";

TEST_F(UpdateIniDataTest, SerializedQtValuesReadAsMissing)
{
    const QByteArray dir = m_downloadDir.toUtf8();
    // The same payload is written plainly, quoted, with its leading character escaped two ways,
    // after empty quotes, and as a list item; getFrom must still succeed in every case, and qc3dir
    // must read as empty.
    const QByteArray spellings[] = {
        MemoryBomb,
        "\"" + MemoryBomb + "\"",
        "\\x40Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)",
        "\\100Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)",
        "\"\"" + MemoryBomb,
        "plain, " + MemoryBomb,
    };
    for (const QByteArray &bomb : spellings) {
        SCOPED_TRACE(bomb.constData());
        writeIni("[current]\nversion=5\ndir=" + dir + "\nqc3dir=" + bomb + "\ntype=client_linux_amd64\n");
        QString installDir = "untouched";
        EXPECT_TRUE(UpdateIniData::getFrom(m_iniPath, nullptr, nullptr, nullptr, &installDir));
        EXPECT_EQ(installDir, "");
    }
}

TEST_F(UpdateIniDataTest, WritingDropsSerializedValuesAndKeepsTheRest)
{
    // The bomb sits in a group the record does not touch. The quoted proxy value uses @@ to stand
    // for a literal @, so it must read back as "@at, sign".
    writeIni("[Channel]\nalpha=" + MemoryBomb + "\nbeta=true\n; comment\n[update]\nproxy=\"@@at, sign\"\n");

    UpdateIniData::modifyIn(m_iniPath, 5, m_downloadDir, "", "client_linux_amd64");

    // The serialized value must be gone from the written bytes, not just unreadable through
    // QSettings.
    EXPECT_FALSE(readFile(m_iniPath).contains("Variant"));
    QSettings settings(m_iniPath, QSettings::IniFormat);
    EXPECT_EQ(settings.value("Channel/beta").toString(), "true");
    EXPECT_EQ(settings.value("update/proxy").toString(), "@at, sign");
    EXPECT_EQ(settings.value("current/version").toInt(), 5);
}

// A typed value removes its whole logical line but keeps the final newline. For example,
// "a=1\nk=@Rect(1 2 3 4)\nb=2\n" becomes "a=1\n\nb=2\n". A quoted or backslash-continued value
// removes every physical line it spans. A ';' ends the value, so the text after it stays. Only an
// @ at the start of a value counts; @@ and later @ signs stay.
TEST(WithoutTypedValues, RemovesOnlyLogicalLinesWithTypedValues)
{
    const struct {
        const char *what;
        QByteArray input;
        QByteArray expected;
    } cases[] = {
        {"plain lines stay", "[a]\nk=v\nl=\"x, y\"\n", "[a]\nk=v\nl=\"x, y\"\n"},
        {"escaped at sign stays", "k=@@v\n", "k=@@v\n"},
        {"typed line goes", "a=1\nk=@Rect(1 2 3 4)\nb=2\n", "a=1\n\nb=2\n"},
        {"quoted value spanning lines goes whole", "k=\"@Variant(\n)\"\nb=2\n", "\nb=2\n"},
        {"continued line goes whole", "k=x,\\\n@Invalid()\nb=2\n", "\nb=2\n"},
        {"comment after value ends the line", "k=@Invalid();c=@Invalid()\nb=2\n", ";c=@Invalid()\nb=2\n"},
        {"section header is not a value", "[@Variant(x)]\nk=v\n", "[@Variant(x)]\nk=v\n"},
        {"at sign later in the value stays", "proxy=http://user@host:3128\n", "proxy=http://user@host:3128\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateIniData::withoutTypedValues(c.input), c.expected) << c.what;
}

} // namespace
