#include "checksignaturetaskspecification.h"

#include "filedigest.h"
#include "releaseformat.h"
#include "releasesignature.h"

#include <QFile>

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
    content->resize(static_cast<int>(size));
    if (file.read(content->data(), size) != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::checkDigest()
{
    QByteArray content;
    if (!readFile(m_FilePath, &content))
        return false;
    return digestOf(content).compare(m_ExpectedDigest, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::checkSignature()
{
    QByteArray content;
    if (!readFile(m_FilePath, &content))
        return false;
    const QString rsaPath = m_FilePath + ReleaseFormat::SignatureSuffix;
    QByteArray sig;
    if (!readFile(rsaPath, &sig))
        return false;
    if (!signatureValid(content, sig)) {
        emit message(QStringLiteral("The RSA signature %1 does not verify %2")
                         .arg(rsaPath, m_FilePath));
        return false;
    }
    // An RSA signature that holds is not enough: the Ed25519 one must hold too.
    const QString ed25519Path = m_FilePath + ReleaseFormat::Ed25519SignatureSuffix;
    const Ed25519Signature::Status status =
        ReleaseSignature::checkEd25519File(content, ed25519Path);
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
