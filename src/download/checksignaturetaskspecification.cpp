/*
 * Checks one downloaded file, either against an expected digest or against its signatures. The
 * task hands path and digest to a new CheckSigFunc through createFunc, and the asynchronous base
 * delivers its boolean to onRunResult. onRunResult emits checkDone, then finishes or fails
 * depending on failOnMismatch. CheckSigFunc::run compares a SHA-512 digest when one is given, and
 * otherwise requires both the RSA and the Ed25519 signature of the file to hold. Problems are
 * reported through message.
 */
#include "checksignaturetaskspecification.h"

#include "filedigest.h"
#include "releaseformat.h"
#include "releasesignature.h"

#include <QFile>

#include <future>
#include <limits>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& filePath,
                                                                 const QString& expectedDigest,
                                                                 bool failOnMismatch,
                                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_FilePath(filePath),
      m_ExpectedDigest(expectedDigest),
      failOnMismatch(failOnMismatch)
{
}

ASyncFunc* CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FilePath, m_ExpectedDigest);
}

void CheckSignatureTaskSpecification::onRunResult(bool res)
{
    // A result that arrives after a reset belongs to an execution that is over.
    if (state != TASK_RUNNING)
        return;
    if (res) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    emit message(QStringLiteral("Signature check failed for %1").arg(m_FilePath));
    emit checkDone(false, this);
    // Without failOnMismatch, a mismatch is reported only through checkDone(false), and the task
    // still finishes, so the tasks around it go on.
    if (failOnMismatch)
        setFailed();
    else
        setFinished();
}

CheckSigFunc::CheckSigFunc(const QString& filePath, const QString& expectedDigest)
    : m_FilePath(filePath), m_ExpectedDigest(expectedDigest)
{
}

bool CheckSigFunc::run()
{
    // An empty expected digest selects the signature check.
    return m_ExpectedDigest.isEmpty() ? checkSignature() : checkDigest();
}

QString CheckSigFunc::digestOf(const QByteArray& data)
{
    return sha512Hex(data);
}

bool CheckSigFunc::readFile(const QString& path, QByteArray* content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // A QByteArray holds less than 2 GiB; a larger file cannot be checked whole.
    if (size > std::numeric_limits<int>::max() - 64) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    // The whole file is read in one call; a short read counts as failure.
    content->resize(static_cast<int>(size));
    if (file.read(content->data(), size) != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::mapFile(QFile* file, QByteArray* content)
{
    if (!file->open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(file->fileName()));
        return false;
    }
    const qint64 size = file->size();
    if (size > std::numeric_limits<int>::max() - 64) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(file->fileName()));
        return false;
    }
    if (size == 0) {
        *content = QByteArray();
        return true;
    }
    const uchar* mapped = file->map(0, size);
    if (!mapped) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(file->fileName()));
        return false;
    }
    *content = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), int(size));
    return true;
}

bool CheckSigFunc::checkDigest()
{
    QByteArray content;
    if (!readFile(m_FilePath, &content))
        return false;
    // Case-insensitive, so an upper-case digest in the ini matches the lower-case hex.
    return digestOf(content).compare(m_ExpectedDigest, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::checkSignature()
{
    QFile file(m_FilePath);
    QByteArray content;
    if (!mapFile(&file, &content))
        return false;
    const QString rsaPath = m_FilePath + ReleaseFormat::SignatureSuffix;
    QByteArray sig;
    if (!readFile(rsaPath, &sig))
        return false;
    // An RSA signature that holds is not enough: the Ed25519 one must hold
    // too. Each hashes the whole text, so they are checked on two cores.
    const QString ed25519Path = m_FilePath + ReleaseFormat::Ed25519SignatureSuffix;
    std::future<Ed25519Signature::Status> ed25519 =
        std::async(std::launch::async, [&content, &ed25519Path] {
            return ReleaseSignature::checkEd25519File(content, ed25519Path);
        });
    const bool rsaValid = signatureValid(content, sig);
    const Ed25519Signature::Status status = ed25519.get();
    // Both results are awaited before either is judged; an RSA failure is reported first.
    if (!rsaValid) {
        emit message(QStringLiteral("The RSA signature %1 does not verify %2")
                         .arg(rsaPath, m_FilePath));
        return false;
    }
    if (status != Ed25519Signature::Status::Valid) {
        emit message(QStringLiteral("The Ed25519 signature %1 %2")
                         .arg(ed25519Path, Ed25519Signature::describe(status)));
        return false;
    }
    return true;
}

bool CheckSigFunc::signatureValid(const QByteArray& data, const QByteArray& sig)
{
    return ReleaseSignature::isValid(data, sig);
}
