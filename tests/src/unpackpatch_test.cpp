// The unpack and patch tasks on real files: what appears under the target, what
// is journalled and the one text a failure leaves in the details log.
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_gzip.h"
#include "rollback.h"
#include "testtasks.h"

#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/lzma_container.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>

namespace {

// Seeded generator: the same seed always gives the same bytes, so every run builds identical test
// data.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray data(size, '\0');
    // bounded(256) yields 0 to 255, covering every byte value.
    for (char& c : data)
        c = char(random.bounded(256));
    return data;
}

// Compressible, but with enough entropy that the compressed form spans more
// than one block.
QByteArray sampleFile()
{
    QByteArray data;
    for (int i = 0; i < 4000; ++i)
        data += "line " + QByteArray::number(i * 7919 % 10007) + " " + noise(8, i).toHex() + "\n";
    return data;
}

QByteArray container(const QByteArray& content)
{
    qcpatch::ByteSink sink;
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions returning void;
    // a failure is still reported while the sink's bytes are returned.
    EXPECT_TRUE(qcpatch::PackLzmaBuffer(reinterpret_cast<const uint8_t*>(content.constData()),
                                        size_t(content.size()), false, &sink));
    return QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length()));
}

QByteArray patch(const QByteArray& oldContent, const QByteArray& newContent)
{
    qcpatch::ByteSink sink;
    // Builds a patch that turns oldContent into newContent, for use as the patch task's source
    // file.
    EXPECT_TRUE(qcpatch::GenerateEnsemblePatch(
        reinterpret_cast<const uint8_t*>(oldContent.constData()), size_t(oldContent.size()),
        reinterpret_cast<const uint8_t*>(newContent.constData()), size_t(newContent.size()),
        &sink));
    return QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length()));
}

class UnpackPatchTest : public ::testing::Test
{
public:
    // Each test works in its own temporary directory, which is removed together with the fixture.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString at(const QString& name) const { return dir.filePath(name); }
    void write(const QString& name, const QByteArray& content)
    {
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void writeGzip(const QString& name, const QByteArray& content)
    {
        // gzopen takes a narrow path, so the temporary path is handed over as UTF-8.
        gzFile file = gzopen(at(name).toUtf8().constData(), "wb");
        ASSERT_TRUE(file);
        // gzwrite returns the number of uncompressed bytes it took, so a full write equals the
        // content size.
        EXPECT_EQ(gzwrite(file, content.constData(), unsigned(content.size())), content.size());
        gzclose(file);
    }
    QByteArray read(const QString& name) const
    {
        QFile file(at(name));
        // A missing file reads as "<missing>", which the cases compare against to assert that no
        // target exists.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList entries() const
    {
        // Sorted by name, so listings taken before and after a task compare equal when nothing
        // changed; this is how leftover temporary files are caught.
        return QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name);
    }

    struct Outcome
    {
        int state;
        QStringList messages;
    };
    static Outcome run(TaskSpecification& task)
    {
        QStringList messages;
        // Every message is collected, so tests can require none on success and exactly one on
        // failure.
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { messages << text; });
        // execute may end the task at once or leave it running, and waitForEnd covers both cases.
        task.execute();
        waitForEnd(task);
        return {task.state, messages};
    }

    QTemporaryDir dir;
};

// Which task to build: 'l' LZMA2 unpack, 'z' gzip unpack, 'p' patch of "old".
std::unique_ptr<TaskSpecification> makeTask(char kind, RollbackDataList* journal,
                                            const QString& source, const QString& target,
                                            const QString& old)
{
    // Any kind other than 'l' or 'z' builds a patch task; the unpack tasks do not take the old
    // path.
    switch (kind) {
    case 'l':
        return std::make_unique<FileUnpackTaskSpecification_lzma2>(journal, source, target,
                                                                   nullptr, 1.0);
    case 'z':
        return std::make_unique<FileUnpackTaskSpecification_gzip>(journal, source, target,
                                                                 nullptr, 1.0);
    default:
        return std::make_unique<FileTaskSpecification_patch>(journal, old, source, target,
                                                             nullptr, 1.0);
    }
}

TEST_F(UnpackPatchTest, ValidInputBecomesTheTargetAndIsJournalled)
{
    const QByteArray content = sampleFile();
    QByteArray changed = content;
    changed.replace("line 1", "LINE 1");

    struct Case
    {
        const char* name;
        char kind;
        std::function<void(UnpackPatchTest&)> prepare;
        QByteArray expected;
    };
    // "plain file through gzip" expects an unchanged copy, since zlib's reader passes data without
    // a gzip header through as it is. The empty container case must still create an empty target.
    const Case cases[] = {
        {"lzma2 container", 'l', [&](UnpackPatchTest& t) { t.write("src", container(content)); },
         content},
        {"empty file in a container", 'l', [&](UnpackPatchTest& t) { t.write("src", container("")); },
         QByteArray()},
        {"gzip", 'z', [&](UnpackPatchTest& t) { t.writeGzip("src", content); }, content},
        {"plain file through gzip", 'z', [&](UnpackPatchTest& t) { t.write("src", content); },
         content},
        {"patch", 'p',
         [&](UnpackPatchTest& t) {
             t.write("old", content);
             t.write("src", patch(content, changed));
         },
         changed},
    };
    // The directory is emptied before each case, so entries() lists only this case's inputs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& name : entries())
            QFile::remove(at(name));
        c.prepare(*this);
        // Saved so the check below can demand exactly the inputs plus "target", which catches any
        // leftover temporary file.
        const QStringList inputs = entries();

        RollbackDataList journal;
        // Every kind gets at("old"), but only the patch task uses it.
        auto task = makeTask(c.kind, &journal, at("src"), at("target"), at("old"));
        const Outcome outcome = run(*task);
        EXPECT_EQ(outcome.state, TASK_FINISHED);
        EXPECT_EQ(outcome.messages, QStringList());
        EXPECT_EQ(read("target"), c.expected);
        EXPECT_EQ(entries(), QStringList(inputs) << "target") << "no temporary file left";
        // Exactly one journal entry: a FILE_CREATE naming the target path.
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal[0].op, FILE_CREATE);
        EXPECT_EQ(journal[0].path, at("target"));
    }
}

TEST_F(UnpackPatchTest, WithoutJournalNothingIsRecorded)
{
    write("src", container("abc"));
    // A null journal is accepted: the task still finishes and writes the target.
    FileUnpackTaskSpecification_lzma2 task(nullptr, at("src"), at("target"), nullptr, 1.0);
    EXPECT_EQ(run(task).state, TASK_FINISHED);
    EXPECT_EQ(read("target"), "abc");
}

TEST_F(UnpackPatchTest, BadInputFailsWithOneMessageAndLeavesNoTarget)
{
    const QByteArray content = sampleFile();
    const QByteArray packed = container(content);
    QByteArray gzipped;
    {
        // The gzip bytes are made through a file because zlib's gz functions write files; the file
        // is then removed so it cannot become an input of any case.
        writeGzip("gz", content);
        gzipped = read("gz");
        QFile::remove(at("gz"));
    }
    // Flipping one checksum bit keeps the container well formed while making the check fail.
    QByteArray wrongCrc = packed;
    wrongCrc[4] = char(wrongCrc[4] ^ 0x01); // low bits of the crc varint
    QByteArray gzipWrongCrc = gzipped;
    // A gzip trailer holds the CRC-32 and then the 4-byte uncompressed length, so size - 8 is the
    // first CRC byte; flipping its low bit leaves the data intact but fails the check.
    gzipWrongCrc[gzipped.size() - 8] = char(gzipWrongCrc[gzipped.size() - 8] ^ 0x01);
    QByteArray wrongMagic = patch(content, content + "x");
    // Changing the first byte breaks the patch's magic while everything after it stays valid.
    wrongMagic[0] = 'X';

    struct Case
    {
        const char* name;
        char kind;
        const char* old; // content of "old" for patches
        QByteArray source; // "<none>": no source file
        QString reason; // after the message's ": "; "%1" stands for the source
    };
    // Each reason is the text expected after ": ", and "%1" becomes the source path, giving for
    // example "cannot open <dir>/src: No such file or directory".
    const Case cases[] = {
        {"lzma2 source missing", 'l', "", "<none>", "could not open lzma file"},
        {"lzma2 truncated", 'l', "", packed.left(packed.size() / 2),
         "could not decompress file: Error uncompressing data 10"},
        {"lzma2 wrong crc", 'l', "", wrongCrc, "crc mismatch"},
        {"lzma2 given a gzip file", 'l', "", gzipped, "not lzma file"},
        {"gzip source missing", 'z', "", "<none>", "cannot open %1: No such file or directory"},
        {"gzip truncated", 'z', "", gzipped.left(gzipped.size() / 2),
         "%1: unexpected end of file"},
        {"gzip wrong crc", 'z', "", gzipWrongCrc, "%1: incorrect data check"},
        {"patch with a wrong magic", 'p', "", wrongMagic, "Not a qcpatch patch"},
        {"patch for another old file", 'p', "another old file", patch("the old file", "new"),
         "checksum mismatch (the patch is for another file, or damaged)"},
        {"patch missing", 'p', "the old file", "<none>", "the patch file cannot be opened"},
    };
    // Each case runs twice, once with no target and once over an existing target, which must come
    // through unchanged.
    for (const bool targetExisted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (targetExisted ? ", target existed" : ""));
            for (const QString& name : entries())
                QFile::remove(at(name));
            if (c.source != "<none>")
                write("src", c.source);
            // Patch cases always get an old file; an empty old string writes an empty file.
            if (c.kind == 'p')
                write("old", c.old);
            if (targetExisted)
                write("target", "installed before");
            const QStringList before = entries();

            RollbackDataList journal;
            auto task = makeTask(c.kind, &journal, at("src"), at("target"), at("old"));
            const Outcome outcome = run(*task);
            EXPECT_EQ(outcome.state, TASK_FAILED);
            // Patch messages name the old file first, unpack messages name the source.
            const QString text = c.kind == 'l'   ? "Could not unpack '%1' to '%2'"
                                 : c.kind == 'z' ? "Could not unzip '%1' to '%2'"
                                                 : "Could not patch '%1' to '%2'";
            // The message names the files and says why.
            EXPECT_EQ(outcome.messages,
                      QStringList{text.arg(c.kind == 'p' ? at("old") : at("src"), at("target")) +
                                  ": " + QString(c.reason).replace("%1", at("src"))})
                << outcome.messages.join('\n').toStdString();
            // The directory listing equals the one from before the run, so no partial target or
            // temporary file survives a failure.
            EXPECT_EQ(entries(), before);
            EXPECT_EQ(read("target"), targetExisted ? "installed before" : "<missing>");
            // A failed task adds nothing to the journal.
            EXPECT_TRUE(journal.isEmpty());
        }
    }
}

// A target that cannot be written (its folder is gone) fails before any
// work, and the message says so rather than blaming the download.
TEST_F(UnpackPatchTest, TargetThatCannotBeWrittenIsNamedInTheMessage)
{
    const QByteArray content = sampleFile();
    struct Case
    {
        const char* name;
        char kind;
        QByteArray source;
        const char* text;
    };
    const Case cases[] = {
        {"lzma2", 'l', container(content), "Could not unpack '%1' to '%2'"},
        {"gzip", 'z', content, "Could not unzip '%1' to '%2'"},
        {"patch", 'p', patch(content, content + "x"), "Could not patch '%1' to '%2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("src", c.source);
        write("old", content);
        // The "missing" folder is never created, so nothing can be written beside the target.
        const QString target = at("missing/target");
        // No journal is passed, since this test checks only the state and the message.
        auto task = makeTask(c.kind, nullptr, at("src"), target, at("old"));
        const Outcome outcome = run(*task);
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages,
                  QStringList{QString(c.text).arg(c.kind == 'p' ? at("old") : at("src"), target) +
                              ": cannot write beside " + target + ": No such file or directory"})
            << outcome.messages.join('\n').toStdString();
    }
}

// The replacement passes the signed size of the installed file: a download
// that expands to more fails (a small gzip or container can inflate to
// gigabytes), one that expands to exactly that size is installed.
TEST_F(UnpackPatchTest, OutputBeyondTheListedSizeIsRefused)
{
    const QByteArray content = sampleFile();
    QByteArray changed = content;
    changed.replace("line 1", "LINE 1");
    struct Case
    {
        const char* name;
        char kind;
        std::function<void(UnpackPatchTest&)> prepare;
        QByteArray expected;
    };
    const Case cases[] = {
        {"lzma2 container", 'l', [&](UnpackPatchTest& t) { t.write("src", container(content)); },
         content},
        {"gzip", 'z', [&](UnpackPatchTest& t) { t.writeGzip("src", content); }, content},
        {"plain file through gzip", 'z', [&](UnpackPatchTest& t) { t.write("src", content); },
         content},
        {"patch", 'p',
         [&](UnpackPatchTest& t) {
             t.write("old", content);
             t.write("src", patch(content, changed));
         },
         changed},
    };
    for (const Case& c : cases) {
        // Each case runs with a limit one byte below the output size and with a limit exactly at
        // it; for an N-byte output, N passes and N − 1 fails.
        for (const bool fits : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fits ? ", exactly the size" : ", one byte more"));
            for (const QString& name : entries())
                QFile::remove(at(name));
            c.prepare(*this);
            const QStringList inputs = entries();

            RollbackDataList journal;
            auto task = makeTask(c.kind, &journal, at("src"), at("target"), at("old"));
            // The static_cast assumes that every task made by makeTask derives from
            // SlowFileOpTaskSpecification, where limitOutputTo is declared.
            static_cast<SlowFileOpTaskSpecification*>(task.get())
                    ->limitOutputTo(quint64(c.expected.size()) - (fits ? 0 : 1));
            const Outcome outcome = run(*task);
            EXPECT_EQ(outcome.state, fits ? TASK_FINISHED : TASK_FAILED);
            EXPECT_EQ(read("target"), fits ? c.expected : QByteArray("<missing>"));
            // On refusal the listing equals the inputs, so no partial target remains.
            EXPECT_EQ(entries(), fits ? QStringList(inputs) << "target" : inputs);
        }
    }
}

// The new content goes to another name first; the installed file's mode must
// survive the rename, or a patched helper program would stop being executable.
TEST_F(UnpackPatchTest, ReplacedTargetKeepsItsPermissions)
{
    const QByteArray content = sampleFile();
    write("old", content);
    write("target", content);
    // Mode 0755: read, write and execute for the owner, read and execute for group and others.
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner |
                                          QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(at("target"), executable));
    write("src", patch(content, content + "appended"));

    // The patch replaces an existing target that has execute bits set.
    FileTaskSpecification_patch task(nullptr, at("old"), at("src"), at("target"), nullptr, 1.0);
    ASSERT_EQ(run(task).state, TASK_FINISHED);
    EXPECT_EQ(read("target"), content + "appended");
    // The User flags describe the current user and depend on who runs the test, so they are masked
    // out before the owner, group and other bits are compared.
    EXPECT_EQ(QFile::permissions(at("target")) & ~(QFile::ReadUser | QFile::WriteUser |
                                                   QFile::ExeUser),
              executable);
}

} // namespace
