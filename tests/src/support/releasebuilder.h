// Releases for end-to-end tests: made by the qc3-publish program from an
// input tree, then, where a test needs it, edited the way a broken or
// differently built file server would serve them (plain and gzip lines,
// replaced downloads) and signed again with the development keys.
#ifndef RELEASEBUILDER_H
#define RELEASEBUILDER_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// The private keys a release is signed with: the RSA key (PEM) that makes
// ".sig" and the Ed25519 seed file that makes ".ed25519".
struct SigningKeys
{
    QString rsaPem;
    QString ed25519Seed;
};

#if defined(QC3_BIN_DIR) && defined(QC3_TEST_DATA_DIR)
inline QString defaultPublisherProgram()
{
    return QStringLiteral(QC3_BIN_DIR "/qc3-publish");
}
inline SigningKeys defaultSigningKeys()
{
    return {QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-signing-key.pem"),
            QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-ed25519-signing-key")};
}
#endif

// Writes a file, creating its parent directories; false on any failure.
bool writeTestFile(const QString& path, const QByteArray& content);
QByteArray readTestFile(const QString& path);

// Whether the updater under test was built with the public halves of both
// signing keys (only then does it accept the releases made here).
bool buildTrustsSigningKeys(const SigningKeys& keys);

// The Ed25519 signature of data under the seed in seedFile; empty when the
// file holds no seed.
QByteArray ed25519SignatureOf(const QByteArray& data, const QString& seedFile);

// One published version directory (ROOT/N) and its product ini, editable.
class PublishedRelease
{
public:
    PublishedRelease(const QString& versionDir, bool client, const SigningKeys& keys);

    QString versionDir() const { return m_VersionDir; }
    QString iniName() const;
    // versionDir/iniName: the signed ini; its signatures lie beside it.
    QString iniPath() const;
    SigningKeys signingKeys() const { return m_Keys; }

    // Reads the product ini; false when it is missing.
    bool load();
    // Writes the product ini, its container and both its signatures.
    bool save(QString* error = nullptr);

    // The product and version keys of the ini (kept by load() and save());
    // an empty product or version 0 is not written.
    void setIdentity(const QString& product, int version);

    QStringList sections() const { return m_Lines.keys(); }
    QString value(const QString& section, const QString& key) const;
    void setLine(const QString& section, const QString& key, const QString& value);
    void removeLine(const QString& section, const QString& key);

    // The section and key of the line that installs targetPath: its whole
    // file (patch false) or its patch from the installed file with baseDigest.
    bool findLine(const QString& targetPath, bool patch, QString* section, QString* key,
                  const QString& baseDigest = QString()) const;

    // Copies the signed ini and its signature into dir as a successful run
    // keeps them in the installation.
    bool keepIn(const QString& dir) const;

    // The file served for a line: versionDir/section/key.
    QString servedPath(const QString& section, const QString& key) const;

    // A line "digest::size" for a file downloaded in its installed form.
    bool addPlainFile(const QString& section, const QString& installedPath,
                      const QByteArray& content);
    // A packed line whose download is content gzip-compressed.
    bool addGzipFile(const QString& section, const QString& key, const QString& targetPath,
                     const QByteArray& content);
    // Serves other bytes for an existing line and lists their digest and size,
    // so the download verifies while what it holds may not.
    bool replaceDownload(const QString& section, const QString& key, const QByteArray& bytes);

private:
    QString m_VersionDir;
    bool m_Client;
    SigningKeys m_Keys;
    QMap<QString, QMap<QString, QString>> m_Lines;
    QString m_Product;
    int m_Version = 0;
};

// Runs qc3-publish.
class ReleaseBuilder
{
public:
    ReleaseBuilder(const QString& serverRoot, const QString& publisherProgram,
                   const SigningKeys& keys);

    struct Options
    {
        bool client = true;
        int version = 0;
        QString input;
        QStringList previous;
        QList<QPair<QString, int>> deletions;
    };

    // Publishes into serverRoot/N; false with the program's output in
    // lastOutput() when it fails.
    bool publish(const Options& options);
    // Publishes into a scratch root and moves the files into serverRoot/N,
    // which may already hold the other product's release of that version.
    bool publishInto(const Options& options, const QString& scratchRoot);

    PublishedRelease release(int version, bool client) const;
    QString versionDir(int version) const;
    QString lastOutput() const { return m_LastOutput; }
    SigningKeys signingKeys() const { return m_Keys; }

private:
    bool run(const QStringList& arguments);

    QString m_ServerRoot;
    QString m_Program;
    SigningKeys m_Keys;
    QString m_LastOutput;
};

#endif // RELEASEBUILDER_H
