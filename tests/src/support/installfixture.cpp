/*
 * Lays out release downloads on disk for install-step tests and captures the result for
 * comparison. The constructor points a Configuration's install, temp and program directories into
 * a private temporary root and creates them. The add* helpers each put one download into the temp
 * directory, as a plain file, LZMA2 container, gzip file or patch, and append a ReplaceEntry to
 * entries. addPlain also keeps a line that writeProductIni() writes after all adds.
 * installTreeOf() turns a directory tree into a map for equality checks, and PrintTo shows it on
 * failure.
 */
#include "installfixture.h"

#include "fileserver.h"
#include "settingschange.h"
#include "taskspecification.h"
#include "testtasks.h"

#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/lzma_container.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

namespace install_test {

InstallTree installTreeOf(const QString& root)
{
    InstallTree tree;
    // Hidden and system entries are included, so files starting with a dot are compared too.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // Octal text from lstat, so a directory with mode 0755 gives "dir 755". A path lstat
        // cannot read gives "-1".
        const QString mode = QString::number(InstallFixture::modeOf(path), 8);
        if (it.fileInfo().isDir())
            tree.entries.insert(relative, QStringLiteral("dir ") + mode);
        else
            tree.entries.insert(relative, QStringLiteral("file ") + mode + QLatin1Char(' ') +
                                      QString::fromLatin1(
                                          sha512Hex(InstallFixture::readFile(path)).left(16)));
    }
    return tree;
}

void PrintTo(const InstallTree& tree, std::ostream* out)
{
    *out << "{\n";
    // QMap iterates in key order, so two trees print in the same path order and differences line
    // up.
    for (auto it = tree.entries.cbegin(); it != tree.entries.cend(); ++it)
        *out << "  " << it.key().toStdString() << ": " << it.value().toStdString() << "\n";
    *out << "}";
}

QByteArray sha512Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

QByteArray sampleContent(int lines, int seed)
{
    // A fixed seed makes the content reproducible: the same lines and seed always give the same
    // bytes. Each line looks like "entry 0 <hex>\n".
    QRandomGenerator random(static_cast<quint32>(seed));
    QByteArray data;
    for (int i = 0; i < lines; ++i)
        data += "entry " + QByteArray::number(i) + " " +
                QByteArray::number(random.generate(), 16) + "\n";
    return data;
}

QByteArray executableContent()
{
    const QByteArray program = InstallFixture::readFile(QStringLiteral("/bin/true"));
    // /bin/true is used only when it starts with the ELF magic; otherwise 3000 lines from seed 99
    // stand in.
    return program.startsWith("\x7f" "ELF") ? program : sampleContent(3000, 99);
}

InstallFixture::InstallFixture(int clientUpdate)
{
    changeSettings(&m_config, [&](ConfigurationSettings& s) {
        s.clientUpdate = clientUpdate;
        s.installDir = m_root.filePath(QStringLiteral("install"));
        // The temp directory name matches the quillcast_temp_* pattern that
        // UpdaterSandbox::downloadDirs() lists.
        s.tempDir = m_root.filePath(QStringLiteral("quillcast_temp_1"));
        s.programDir = m_root.filePath(QStringLiteral("program"));
    });
    QDir().mkpath(m_config.installDir());
    QDir().mkpath(m_config.tempDir());
    QDir().mkpath(m_config.programDir());
}

void InstallFixture::writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // A failed ASSERT here returns only from this helper; the calling test goes on but is marked
    // failed.
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray InstallFixture::readFile(const QString& path)
{
    QFile file(path);
    // A missing file reads as "<missing>" rather than as empty bytes, so it never compares equal
    // to an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

int InstallFixture::modeOf(const QString& path)
{
    struct stat st;
    // lstat does not follow symlinks. The mask keeps the permission bits plus setuid, setgid and
    // sticky, and -1 means lstat failed.
    return ::lstat(path.toUtf8().constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

void InstallFixture::writeInstalled(const QString& path, const QByteArray& content, int mode)
{
    const QString full = installDir() + QLatin1Char('/') + path;
    writeFile(full, content);
    ::chmod(full.toUtf8().constData(), mode_t(mode));
}

void InstallFixture::writeTemp(const QString& path, const QByteArray& content)
{
    writeFile(tempDir() + QLatin1Char('/') + path, content);
}

ReplaceEntry InstallFixture::addPlain(const QString& path, const QByteArray& content)
{
    writeTemp(path, content);
    // The line has the form path=<128 hex digits>::size, for example "a=...::5" for five bytes.
    m_plainLines << path + QLatin1Char('=') + QString::fromLatin1(sha512Hex(content)) +
                        QStringLiteral("::") + QString::number(content.size());
    ReplaceEntry entry;
    entry.section = QStringLiteral("files");
    entry.name = path;
    entries << entry;
    return entry;
}

ReplaceEntry InstallFixture::addLzma(const QString& targetPath, const QByteArray& content)
{
    // The unpacked input is written outside tempDir() and removed after packing, so only the
    // container appears among the downloads.
    const QString plain = m_root.filePath(QStringLiteral("container-input"));
    writeFile(plain, content);
    const QString name = targetPath + QStringLiteral("._lzma2_");
    const QString packed = tempDir() + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(packed).absolutePath());
    EXPECT_TRUE(qcpatch::PackLzmaFile(plain.toUtf8().constData(), packed.toUtf8().constData(),
                                      content.startsWith("\x7f" "ELF")));
    QFile::remove(plain);
    ReplaceEntry entry;
    entry.section = QStringLiteral("files");
    entry.name = name;
    entry.targetDigest = QString::fromLatin1(sha512Hex(content));
    entry.targetSize = quint64(content.size());
    entry.targetPath = targetPath;
    entries << entry;
    return entry;
}

ReplaceEntry InstallFixture::addGzip(const QString& targetPath, const QByteArray& content)
{
    const QString name = targetPath + QStringLiteral(".gz");
    const QString packed = tempDir() + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(packed).absolutePath());
    gzFile file = gzopen(packed.toUtf8().constData(), "wb");
    EXPECT_TRUE(file);
    // gzwrite returns the number of uncompressed bytes taken, so success means it equals
    // content.size().
    EXPECT_EQ(gzwrite(file, content.constData(), unsigned(content.size())), content.size());
    gzclose(file);
    ReplaceEntry entry;
    entry.section = QStringLiteral("files");
    entry.name = name;
    entry.targetDigest = QString::fromLatin1(sha512Hex(content));
    entry.targetSize = quint64(content.size());
    entry.targetPath = targetPath;
    entries << entry;
    return entry;
}

ReplaceEntry InstallFixture::addPatch(const QString& targetPath, const QByteArray& oldContent,
                                      const QByteArray& newContent)
{
    qcpatch::ByteSink sink;
    EXPECT_TRUE(qcpatch::GenerateEnsemblePatch(
        reinterpret_cast<const uint8_t*>(oldContent.constData()), size_t(oldContent.size()),
        reinterpret_cast<const uint8_t*>(newContent.constData()), size_t(newContent.size()),
        &sink));
    const QString patchName = targetPath + QStringLiteral("._patch_");
    writeTemp(patchName,
              QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length())));
    ReplaceEntry entry;
    entry.section = QStringLiteral("files");
    entry.name = targetPath + QStringLiteral("._lzma2_");
    // The digest and size describe newContent, the result of applying the patch to oldContent.
    entry.targetDigest = QString::fromLatin1(sha512Hex(newContent));
    entry.targetSize = quint64(newContent.size());
    entry.targetPath = targetPath;
    entry.patchName = patchName;
    entries << entry;
    return entry;
}

void InstallFixture::writeProductIni()
{
    // The file name depends on clientUpdate. With no plain files the body is "[files]\n\n".
    writeTemp(FileServer::productIniName(m_config.clientUpdate()),
              "[files]\n" + m_plainLines.join(QLatin1Char('\n')).toUtf8() + "\n");
}

TaskRun runTask(TaskSpecification& task)
{
    TaskRun run;
    QObject::connect(&task, &TaskSpecification::message,
                     [&run](const QString& text) { run.messages << text; });
    task.execute();
    // execute() may return before the task is done, so the run waits for its end before reading
    // state.
    waitForEnd(task);
    run.state = task.state;
    return run;
}

} // namespace install_test
