#ifndef INSTALLFIXTURE_H
#define INSTALLFIXTURE_H

// An installation directory and a download directory on disk, with helpers
// that lay out a release the way the plan hands it to the install steps:
// plain files, LZMA2 containers, gzip files and ensemble patches, each with
// its ReplaceEntry and, for plain files, its product ini line.

#include "configuration.h"
#include "updatelists.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

class TaskSpecification;

namespace install_test {

// Relative path -> "dir mode" or "file mode digest": everything in a tree that
// an installation must keep, so two pictures compare equal only when paths,
// contents and modes all are.
struct InstallTree
{
    QMap<QString, QString> entries;
    bool operator==(const InstallTree& other) const { return entries == other.entries; }
};
InstallTree installTreeOf(const QString& root);
void PrintTo(const InstallTree& tree, std::ostream* out);

QByteArray sha512Hex(const QByteArray& data);
// Varied, compressible content; different seeds give different files.
QByteArray sampleContent(int lines, int seed);
// A small x86-64 ELF program's bytes when one is at hand, so that the patch
// and container paths see a real executable; otherwise sampleContent.
QByteArray executableContent();

class InstallFixture
{
public:
    // clientUpdate 1: a client run, 0: the updater's self-update.
    explicit InstallFixture(int clientUpdate);

    bool isValid() const { return m_root.isValid(); }
    QString installDir() const { return m_config.installDir(); }
    QString tempDir() const { return m_config.tempDir(); }
    QString programDir() const { return m_config.programDir(); }
    Configuration* config() { return &m_config; }

    void writeInstalled(const QString& path, const QByteArray& content, int mode = 0644);
    void writeTemp(const QString& path, const QByteArray& content);
    static void writeFile(const QString& path, const QByteArray& content);
    static QByteArray readFile(const QString& path);
    static int modeOf(const QString& path);

    // Each adds the download to the download directory and returns its entry
    // (also appended to `entries`).
    ReplaceEntry addPlain(const QString& path, const QByteArray& content);
    ReplaceEntry addLzma(const QString& targetPath, const QByteArray& content);
    ReplaceEntry addGzip(const QString& targetPath, const QByteArray& content);
    ReplaceEntry addPatch(const QString& targetPath, const QByteArray& oldContent,
                          const QByteArray& newContent);

    // Writes the product ini with the plain files' lines (the only lines the
    // install steps read); call after the add* calls.
    void writeProductIni();

    QList<ReplaceEntry> entries;

private:
    QTemporaryDir m_root;
    Configuration m_config;
    QStringList m_plainLines;
};

// Runs a task to its end, collecting its messages.
struct TaskRun
{
    int state = -1;
    QStringList messages;
};
TaskRun runTask(TaskSpecification& task);

} // namespace install_test

#endif // INSTALLFIXTURE_H
